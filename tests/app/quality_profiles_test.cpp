/*
 * Checks parseQualityProfiles and readQualityProfiles against their text format: exactly three
 * lines of four decimal numbers, given as width, height, frame rate and bit rate, while
 * QualityProfile's braced form lists the bit rate before the frame rate. errorOf runs text through
 * an istringstream and returns the runtime_error message. firstOf returns the first parsed
 * profile. Table-driven cases cover rejections with their exact messages, accepted bounds and
 * white space, and file reading that leaves Settings unchanged on failure.
 */
#include "app/quality_profiles.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarvolin::remote {
namespace {

// kDefaults is the text form of kDefaultQualityProfiles. kTail holds its second and third lines,
// so each case changes only the first line.
const std::string kDefaults =
    "1280 720 20 1500000\n"
    "1920 1080 25 4000000\n"
    "2560 1600 30 8000000\n";
const std::string kTail = "1920 1080 25 4000000\n2560 1600 30 8000000\n";

std::string errorOf(const std::string& text) {
    std::istringstream in(text);
    try {
        parseQualityProfiles(in);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    // Accepted input returns this marker, so a case that should fail shows up as a mismatch
    // instead of passing silently.
    return "(no error)";
}

QualityProfile firstOf(const std::string& text) {
    std::istringstream in(text);
    return parseQualityProfiles(in)[0];
}

TEST(QualityProfiles, DefaultValuesReadBackAsTheDefaults) {
    std::istringstream in(kDefaults);
    EXPECT_EQ(parseQualityProfiles(in), kDefaultQualityProfiles);
}

TEST(QualityProfiles, RefusesBadFilesWithTheirTexts) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // 4294967316 is 2^32 + 20 and 65536 is one past the 16-bit maximum, so a parser that wrapped
    // them would read valid values; both must fail as invalid lines, not as out-of-bounds values.
    const Case cases[] = {
        {"frame rate 31", "1280 720 31 1500000\n" + kTail, "Invalid quality profile line"},
        {"frame rate 4", "1280 720 4 1500000\n" + kTail, "Quality profile exceeds bounds"},
        {"frame rate 0", "1280 720 0 1500000\n" + kTail, "Quality profile exceeds bounds"},
        {"odd width", "1281 720 20 1500000\n" + kTail, "Quality profile exceeds bounds"},
        {"width 2562", "2562 720 20 1500000\n" + kTail, "Quality profile exceeds bounds"},
        {"width 62", "62 720 20 1500000\n" + kTail, "Quality profile exceeds bounds"},
        {"odd height", "1280 721 20 1500000\n" + kTail, "Quality profile exceeds bounds"},
        {"height 1602", "1280 1602 20 1500000\n" + kTail, "Quality profile exceeds bounds"},
        {"bit rate 199999", "1280 720 20 199999\n" + kTail, "Quality profile exceeds bounds"},
        {"bit rate 20000001", "1280 720 20 20000001\n" + kTail, "Quality profile exceeds bounds"},
        {"width 65535", "65535 720 20 1500000\n" + kTail, "Quality profile exceeds bounds"},
        {"width 65536 overflows", "65536 720 20 1500000\n" + kTail, "Invalid quality profile line"},
        {"bit rate overflows", "1280 720 20 4294967296\n" + kTail, "Invalid quality profile line"},
        {"frame rate overflows", "1280 720 4294967316 1500000\n" + kTail,
         "Invalid quality profile line"},
        // A minus sign is not wrapped into a large unsigned value.
        {"negative width", "-1280 720 20 1500000\n" + kTail, "Invalid quality profile line"},
        {"negative bit rate", "1280 720 20 -4275967296\n" + kTail, "Invalid quality profile line"},
        {"lone plus", "+ 720 20 1500000\n" + kTail, "Invalid quality profile line"},
        {"empty first line", "\n" + kTail + "1280 720 20 1500000\n",
         "Invalid quality profile line"},
        {"empty second line", "1280 720 20 1500000\n\n2560 1600 30 8000000\n",
         "Invalid quality profile line"},
        {"blank line", "1280 720 20 1500000\n \t\r\n2560 1600 30 8000000\n",
         "Invalid quality profile line"},
        {"three numbers", "1280 720 20\n" + kTail, "Invalid quality profile line"},
        {"five numbers", "1280 720 20 1500000 1\n" + kTail, "Invalid quality profile line"},
        {"glued size", "1280x720 20 1500000\n" + kTail, "Invalid quality profile line"},
        {"hexadecimal", "0x500 720 20 1500000\n" + kTail, "Invalid quality profile line"},
        {"comment", "1280 720 20 1500000 # fast\n" + kTail, "Invalid quality profile line"},
        {"NUL byte", std::string("1280 720 20 1500000\0\n", 21) + kTail,
         "Invalid quality profile line"},
        {"empty file", "", "Three profile lines are required"},
        {"two lines", "1280 720 20 1500000\n1920 1080 25 4000000\n",
         "Three profile lines are required"},
        {"one line", "1280 720 20 1500000", "Three profile lines are required"},
        // Lines are checked in order: a bad second line wins over a missing third.
        {"bad line before missing one", "1280 720 20 1500000\n1281 720 20 1500000\n",
         "Quality profile exceeds bounds"},
        {"fourth profile", kDefaults + "1280 720 20 1500000\n", "Unexpected quality profile data"},
        {"data after blank lines", kDefaults + "\n\n   x\n", "Unexpected quality profile data"},
    };
    // Streaming the case name makes each failure show which case failed; EXPECT_EQ lets the loop
    // keep checking the other cases.
    for (const Case& c : cases) {
        EXPECT_EQ(errorOf(c.text), c.error) << c.name;
    }
}

TEST(QualityProfiles, AcceptsBoundsAndTheWhiteSpaceRules) {
    struct Case {
        const char* name;
        std::string text;
        QualityProfile first;
    };
    // Together with the rejections above, these cases pin the bounds: even widths 64..2560, even
    // heights 64..1600, frame rates 5..30 and bit rates 200,000..20,000,000.
    const Case cases[] = {
        {"smallest", "64 64 5 200000\n" + kTail, {64, 64, 200'000, 5}},
        {"largest", "2560 1600 30 20000000\n" + kTail, {2560, 1600, 20'000'000, 30}},
        {"leading zeros and plus",
         "0001280 +720 020 01500000\n" + kTail,
         {1280, 720, 1'500'000, 20}},
        {"tabs and form feeds", "\t1280\t720\v20\f1500000\t\n" + kTail, {1280, 720, 1'500'000, 20}},
        {"CRLF",
         "1280 720 20 1500000\r\n1920 1080 25 4000000\r\n2560 1600 30 8000000\r\n",
         {1280, 720, 1'500'000, 20}},
        {"no final newline",
         "1280 720 20 1500000\n1920 1080 25 4000000\n2560 1600 30 8000000",
         {1280, 720, 1'500'000, 20}},
        {"trailing blank lines", kDefaults + "\n\r\n \t\n\n", {1280, 720, 1'500'000, 20}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(firstOf(c.text), c.first) << c.name;
    }
}

TEST(QualityProfiles, ReadsAFileAndLeavesSettingsAloneOnFailure) {
    test::TempDir folder;
    Settings settings;
    settings.profiles[0] = {640, 480, 300'000, 10};
    const Settings before = settings;

    // Only two lines, so the parse fails, and Settings must still equal the copy taken before the
    // call.
    const auto bad = folder.writeFile("bad.txt", "1280 720 20 1500000\n1920 1080 25 4000000\n");
    EXPECT_THROW(readQualityProfiles(bad, settings), std::runtime_error);
    EXPECT_EQ(settings, before);

    // A missing file and a directory both report the same text as empty input, and neither may
    // change Settings.
    for (const auto& path : {folder / "missing.txt", folder.path()}) {
        try {
            readQualityProfiles(path, settings);
            ADD_FAILURE() << path << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Three profile lines are required") << path;
        }
        EXPECT_EQ(settings, before);
    }

    // Only after every failure does a good file replace all three profiles.
    readQualityProfiles(folder.writeFile("good.txt", kDefaults), settings);
    EXPECT_EQ(settings.profiles, kDefaultQualityProfiles);
}

}  // namespace
}  // namespace tarvolin::remote
