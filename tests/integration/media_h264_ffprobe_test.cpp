// A stream written by `tarvolin-media encode` as read by ffprobe, a decoder
// nobody here wrote: H.264 Main profile, no B-frames, a key frame every
// frame-rate pictures, the right size and frame rate, and a sequence
// parameter set before the first picture.
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/h264_codec.h"
#include "support/child_process.h"
#include "support/require_tool.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace tarvolin::remote {
namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, because the
// stream simply fails.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs ffprobe with `arguments` on `file`; its "key=value" lines.
std::vector<std::string> probe(const test::TempDir& dir, std::vector<std::string> arguments,
                               const std::filesystem::path& file) {
    // The counter is static, so every call, across all tests, writes to its own output file name.
    static int count = 0;
    const auto output = dir / ("probe" + std::to_string(++count) + ".txt");
    test::ChildOptions child;
    child.arguments = {"ffprobe", "-v", "error"};
    child.arguments.insert(child.arguments.end(), arguments.begin(), arguments.end());
    child.arguments.push_back(file.string());
    child.outputFile = output;
    // A nonzero exit is recorded as a failure, but whatever output was written is still parsed and
    // returned.
    EXPECT_EQ(test::runCommand(std::move(child)), 0);
    std::vector<std::string> lines;
    std::istringstream in(readFile(output));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// 35 frames at 10 fps must give key frames at pictures 0, 10, 20 and 30. The test also checks what
// ffprobe reports about the stream's parameters.
TEST(MediaTool, WritesAMainProfileStreamWithKeyFramesEachSecondThatFfprobeReads) {
    TARVOLIN_REQUIRE_TOOL("ffprobe");
    const test::TempDir dir;
    const auto file = dir / "out.h264";
    test::ChildOptions tool;
    tool.arguments = {TARVOLIN_MEDIA_TOOL, "encode", "--size",   "640x360", "--fps", "10",
                      "--bitrate",         "800000", "--frames", "35",      "--out", file.string()};
    tool.outputFile = dir / "tool.log";
    ASSERT_EQ(test::runCommand(std::move(tool)), 0) << readFile(dir / "tool.log");

    std::map<std::string, std::string> stream;
    for (const std::string& line :
         probe(dir,
               {"-show_entries",
                "stream=codec_name,profile,width,height,has_b_frames,r_frame_rate,color_range,"
                "color_space",
                "-of", "default=noprint_wrappers=1"},
               file)) {
        // Splits each line at its first '=' into key and value. A key ffprobe did not print reads
        // back below as an empty string through operator[].
        const auto eq = line.find('=');
        stream[line.substr(0, eq)] = line.substr(eq + 1);
    }
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["profile"], "Main");
    EXPECT_EQ(stream["width"], "640");
    EXPECT_EQ(stream["height"], "360");
    EXPECT_EQ(stream["has_b_frames"], "0");
    EXPECT_EQ(stream["r_frame_rate"], "10/1");
    // "tv" is ffprobe's name for limited colour range.
    EXPECT_EQ(stream["color_range"], "tv");
    EXPECT_EQ(stream["color_space"], "smpte170m");

    // Every picture, in order: a key frame exactly every 10, no B pictures.
    std::vector<std::string> frames;
    for (const std::string& line :
         probe(dir, {"-show_entries", "frame=key_frame,pict_type", "-of", "csv=print_section=0"},
               file)) {
        if (!line.empty()) {  // side data adds empty lines
            frames.push_back(line);
        }
    }
    ASSERT_EQ(frames.size(), 35u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // A line starting with "1," is a key frame. At 10 fps, i % 10 == 0 selects pictures 0, 10,
        // 20 and 30.
        const bool key = frames[i].rfind("1,", 0) == 0;
        EXPECT_EQ(key, i % 10 == 0) << i << ": " << frames[i];
        EXPECT_EQ(frames[i].find(",B"), std::string::npos) << i;
    }

    // A sequence parameter set comes before the first slice.
    const std::string bytes = readFile(file);
    // Views the string's bytes without copying, so bytes must outlive data.
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             bytes.size());
    ASSERT_TRUE(startsWithStartCode(data));
    std::size_t firstSlice = data.size();
    // Looks for a 00 00 01 start code whose next byte is a NAL header of type 1 or 5 (the low five
    // bits), meaning a coded slice. Starting at 2 keeps data[i - 2] in range, and i + 1 < size
    // keeps the header byte in range. A four-byte start code matches on its last three bytes.
    for (std::size_t i = 2; i + 1 < data.size(); ++i) {
        const int type = data[i + 1] & 0x1F;
        if (data[i - 2] == 0 && data[i - 1] == 0 && data[i] == 1 && (type == 1 || type == 5)) {
            firstSlice = i;
            break;
        }
    }
    // Only the bytes before the first slice's 01 byte are searched. If no slice is found,
    // firstSlice stays at data.size() and the whole stream is searched.
    EXPECT_TRUE(containsSequenceParameterSet(data.first(firstSlice)));
}

TEST(MediaTool, EncodesTheCapturedDisplayScaledToTheEncodeSize) {
    TARVOLIN_REQUIRE_TOOL("Xvfb");
    TARVOLIN_REQUIRE_TOOL("ffprobe");
    // Capturing 1280 × 800 into a 640 × 400 encode halves both dimensions.
    const test::XvfbServer server;  // 1280 × 800
    const test::TempDir dir;
    const auto file = dir / "display.h264";
    test::ChildOptions tool;
    tool.arguments = {TARVOLIN_MEDIA_TOOL, "encode", "--size",   "640x400", "--fps", "10",
                      "--bitrate",         "500000", "--frames", "5",       "--out", file.string(),
                      "--from-display"};
    tool.environment = server.environment();
    tool.outputFile = dir / "tool.log";
    ASSERT_EQ(test::runCommand(std::move(tool)), 0) << readFile(dir / "tool.log");
    // -count_frames makes ffprobe decode the whole stream so that nb_read_frames is filled in.
    const auto lines =
        probe(dir,
              {"-count_frames", "-show_entries", "stream=width,height,nb_read_frames", "-of",
               "default=noprint_wrappers=1"},
              file);
    EXPECT_EQ(lines, (std::vector<std::string>{"width=640", "height=400", "nb_read_frames=5"}));
}

// The four refused command lines are a 1281-pixel width, a non-numeric frame rate, a missing
// --frames, and the decode subcommand. Each must exit with status 2.
TEST(MediaTool, RefusesABadCommandLineAndLeavesNoFile) {
    const test::TempDir dir;
    const auto file = dir / "out.h264";
    const std::vector<std::vector<std::string>> cases = {
        {"encode", "--size", "1281x720", "--fps", "10", "--bitrate", "800000", "--frames", "1"},
        {"encode", "--size", "640x360", "--fps", "ten", "--bitrate", "800000", "--frames", "1"},
        {"encode", "--size", "640x360", "--fps", "10", "--bitrate", "800000"},
        {"decode"},
    };
    for (const auto& arguments : cases) {
        test::ChildOptions tool;
        tool.arguments = {TARVOLIN_MEDIA_TOOL};
        tool.arguments.insert(tool.arguments.end(), arguments.begin(), arguments.end());
        // --out is appended to every case, so each refused run has a path it could have written
        // to.
        tool.arguments.insert(tool.arguments.end(), {"--out", file.string()});
        EXPECT_EQ(test::runCommand(std::move(tool)), 2) << arguments[1];
    }
    // The directory must stay empty: no refused run may leave a file, not even a partial one.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace tarvolin::remote
