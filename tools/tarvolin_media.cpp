// tarvolin-media: encodes a picture sequence to an H.264 Annex B file through
// the same encoder the Host uses.
//
//   tarvolin-media encode --size WxH --fps F --bitrate B --frames N --out FILE.h264
//                         [--from-display]
//
// Without --from-display the pictures are a synthetic, moving desktop-like
// sequence of the encode size; with it, the primary monitor of $DISPLAY is
// captured and scaled to the encode size. The file is written beside its final
// name and renamed into place when complete. Exit status: 0 done, 1 failure,
// 2 bad command line.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "media/h264_encoder.h"
#include "media/screen_capture.h"
#include "tarvolin_media_synthetic.h"

namespace tarvolin::remote {
namespace {

// Turns the `encode` command line into Options, then feeds pictures, either captured from the
// display or generated, through the H.264 encoder into a temporary file that is renamed into place
// only once every requested frame is written. parseOptions throws UsageError for any malformed or
// incomplete command line, and main reports it with the usage text. encode owns an OutputFile for
// its whole run, so any early return or exception removes the partial output. Each frame gets a
// timestamp of its index times the frame interval, and after each frame every access unit the
// encoder has ready is written out.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Width, height and frame rate go into `format`; the rest of the fields are only checked for being
// present, not for sensible values.
struct Options {
    EncodeFormat format;
    std::uint32_t bitRate = 0;
    std::uint64_t frames = 0;
    std::filesystem::path out;
    bool fromDisplay = false;
};

template <typename T>
T parseNumber(std::string_view text, std::string_view option) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed and must fit in T. For example, "1920px" stops at 'p' and is
    // rejected, "70000" overflows a uint16_t, and an empty string is refused.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw UsageError("invalid value for " + std::string(option) + ": " + std::string(text));
    }
    return value;
}

Options parseOptions(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "encode") {
        throw UsageError("the only command is encode");
    }
    Options options;
    // These flags record which required options appeared, because a parsed value of zero could not
    // show that on its own.
    bool size = false, fps = false, bitRate = false, frames = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--from-display") {
            options.fromDisplay = true;
            continue;
        }
        // Every option except --from-display takes the next argument as its value, so an option
        // given last without a value is an error.
        if (i + 1 >= argc) {
            throw UsageError("missing value for " + std::string(option));
        }
        const std::string_view value = argv[++i];
        if (option == "--size") {
            // The value is split at the first 'x': "1280x720" gives 1280 and 720. Both "1280x"
            // (empty height) and "1280x720x3" (height "720x3") fail in parseNumber.
            const auto x = value.find('x');
            if (x == std::string_view::npos) {
                throw UsageError("--size takes WIDTHxHEIGHT");
            }
            options.format.width = parseNumber<std::uint16_t>(value.substr(0, x), option);
            options.format.height = parseNumber<std::uint16_t>(value.substr(x + 1), option);
            size = true;
        } else if (option == "--fps") {
            options.format.frameRate = parseNumber<std::uint8_t>(value, option);
            fps = true;
        } else if (option == "--bitrate") {
            options.bitRate = parseNumber<std::uint32_t>(value, option);
            bitRate = true;
        } else if (option == "--frames") {
            options.frames = parseNumber<std::uint64_t>(value, option);
            frames = true;
        } else if (option == "--out") {
            options.out = std::string(value);
        } else {
            throw UsageError("unknown option " + std::string(option));
        }
    }
    // --out has no flag because an empty path already means it was not given.
    if (!size || !fps || !bitRate || !frames || options.out.empty()) {
        throw UsageError("--size, --fps, --bitrate, --frames and --out are all required");
    }
    return options;
}

// Loops because write may store only part of the buffer. Calls interrupted by a signal are
// retried, and a zero or negative result ends the loop with an exception.
void writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error("writing the output file failed");
        }
        done += static_cast<std::size_t>(n);
    }
}

// The output file: a temporary beside the final name, renamed into place by
// `finish`, removed when abandoned.
class OutputFile final {
  public:
    // mkostemp rewrites the six X's of `pattern` in place, so `pattern` holds the real temporary
    // name only after the call succeeds.
    explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {
        std::string pattern = path_.string() + ".XXXXXX";
        fd_.reset(::mkostemp(pattern.data(), O_CLOEXEC));
        if (!fd_) {
            throw std::runtime_error("cannot create a file beside " + path_.string());
        }
        temporary_ = pattern;
    }
    // `finish` clears `temporary_`, so the unlink happens only when the file was abandoned.
    ~OutputFile() {
        if (!temporary_.empty()) {
            ::unlink(temporary_.c_str());
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const std::vector<std::uint8_t>& bytes) { writeAll(fd_.get(), bytes); }
    // The steps run in this order: set the permissions, flush to disk, close, then rename. The
    // rename therefore replaces the final name only with complete data. If the rename fails,
    // `temporary_` is still set and the destructor removes the file.
    void finish() {
        if (::fchmod(fd_.get(), 0644) != 0 || ::fsync(fd_.get()) != 0) {
            throw std::runtime_error("finishing the output file failed");
        }
        fd_.reset();
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
            throw std::runtime_error("renaming the output file into place failed");
        }
        temporary_.clear();
    }

  private:
    std::filesystem::path path_;
    std::string temporary_;
    UniqueFd fd_;
};

int encode(const Options& options) {
    auto encoder = createEncoder(options.format, options.bitRate, true);
    OutputFile out(options.out);
    // Integer microseconds per frame: at 30 fps this is 33333, so 30 frames span 999990 µs.
    const auto interval = std::chrono::microseconds(1'000'000 / options.format.frameRate);

    std::optional<SyntheticDesktop> synthetic;
    std::optional<ScreenCapture> capture;
    FramePool pool(3);
    if (options.fromDisplay) {
        capture.emplace(options.format.frameRate, PrimaryMonitor);
        // Polls every 5 ms for up to 10 seconds for a first captured picture. A Failed state or
        // the deadline ends the run with status 1.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!capture->snapshot().frame) {
            const CaptureSnapshot s = capture->snapshot();
            if (s.state == CaptureState::Failed || std::chrono::steady_clock::now() > until) {
                std::fprintf(stderr, "tarvolin-media: capturing the display failed (0x%08X)\n",
                             s.error);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } else {
        synthetic.emplace(options.format.width, options.format.height);
    }

    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < options.frames; ++i) {
        // Frame 3 at 30 fps gets t = 99999. The synthetic source receives the same time multiplied
        // by 1000.
        const std::int64_t t = static_cast<std::int64_t>(i) * interval.count();
        FramePtr picture;
        if (capture) {
            // Capture is paced to the wall clock so each frame is the snapshot current at its
            // scheduled time. Synthetic frames are produced as fast as encoding allows.
            std::this_thread::sleep_until(start + interval * i);
            picture = capture->snapshot().frame;
            if (!picture) {
                std::fprintf(stderr, "tarvolin-media: the capture lost its picture\n");
                return 1;
            }
        } else {
            picture = synthetic->next(pool, t * 1000);
        }
        // While the encoder refuses the frame, pending output is drained to make room. Afterwards
        // everything ready is written, so no access unit is kept back between frames.
        while (!encoder->submitFrame(*picture, t)) {
            if (auto unit = encoder->receiveAccessUnit()) {
                out.write(unit->bytes);
            }
        }
        while (auto unit = encoder->receiveAccessUnit()) {
            out.write(unit->bytes);
        }
    }
    // This point is reached only after every frame succeeded. Every earlier exit leaves the
    // temporary to the destructor.
    out.finish();
    return 0;
}

}  // namespace
}  // namespace tarvolin::remote

int main(int argc, char** argv) {
    using namespace tarvolin::remote;
    try {
        return encode(parseOptions(argc, argv));
    } catch (const UsageError& e) {
        std::fprintf(stderr,
                     "tarvolin-media: %s\nusage: tarvolin-media encode --size WxH --fps F "
                     "--bitrate B --frames N --out FILE.h264 [--from-display]\n",
                     e.what());
        return 2;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "tarvolin-media: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarvolin-media: %s\n", e.what());
        return 1;
    }
}
