/*
 * Checks parseCommandLine, which turns a list of argument strings into a Settings value or throws.
 * The tests cover the defaults for an empty list and the exact error text for each refused option.
 * They also cover values at their accepted bounds and the rule that a later repeat of an option
 * overrides an earlier one. The rest cover path options made absolute against the current folder,
 * the file-system error when that folder no longer exists, and the three quality profiles loaded
 * from a file.
 */
#include "app/settings.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarvolin::remote {
namespace {

using Arguments = std::vector<std::string>;
namespace fs = std::filesystem;

// Runs the parser and returns the message of the runtime_error it throws, or a marker text when
// parsing succeeds, so a table of cases can compare error texts directly.
std::string errorOf(const Arguments& arguments) {
    try {
        parseCommandLine(arguments);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(CommandLine, NoArgumentsGiveTheDefaults) {
    const Settings s = parseCommandLine({});
    EXPECT_EQ(s.relayHost, "relay.tarvolin.com");
    EXPECT_EQ(s.relayPort, 45443);
    EXPECT_EQ(s.caFile, "");
    EXPECT_FALSE(s.installed);
    EXPECT_EQ(s.profiles, kDefaultQualityProfiles);
    // 8,589,934,592 is 8,192 × 1,048,576, so the default limit is 8,192 MiB in bytes, the same
    // conversion that --file-mib applies.
    EXPECT_EQ(s.fileLimitBytes, 8'589'934'592ull);
    EXPECT_EQ(s.fileItemLimit, 1024u);
    EXPECT_TRUE(s.directoryFile.empty());
    EXPECT_TRUE(s.deviceFile.empty());
    EXPECT_TRUE(s.recoveryDirectory.empty());
    EXPECT_EQ(s.historyDays, 90u);
}

// The cases show that names match only exactly: there is no case folding, no single dash and no
// inline =value. A token the parser cannot use that has no following non-empty value is reported
// as a missing value. Given such a value, it is reported as unknown.
TEST(CommandLine, RefusesInvalidOptionsWithTheirTexts) {
    struct Case {
        Arguments arguments;
        // The exact message of the first error the parser meets.
        const char* error;
    };
    // The oversized numbers check that values are refused, not wrapped. 4,294,967,297 would wrap
    // to 1 in 32 bits, inside the item range. 18,446,744,073,709,551,616 would wrap to 0 in 64
    // bits.
    const Case cases[] = {
        // Port: 1..65535, digits only.
        {{"--port", "0"}, "Invalid Relay port"},
        {{"--port", "65536"}, "Invalid Relay port"},
        {{"--port", "+80"}, "Invalid Relay port"},
        {{"--port", "80x"}, "Invalid Relay port"},
        {{"--port", "-1"}, "Invalid Relay port"},
        {{"--port", " 80"}, "Invalid Relay port"},
        {{"--port", "0x50"}, "Invalid Relay port"},
        {{"--port", "99999999999999999999999"}, "Invalid Relay port"},
        // File transfer limits.
        {{"--file-mib", "0"}, "Invalid file transfer MiB limit"},
        {{"--file-mib", "65537"}, "Invalid file transfer MiB limit"},
        {{"--file-mib", "18446744073709551616"}, "Invalid file transfer MiB limit"},
        {{"--file-entries", "0"}, "Invalid file transfer item limit"},
        {{"--file-entries", "8193"}, "Invalid file transfer item limit"},
        {{"--file-entries", "4294967297"}, "Invalid file transfer item limit"},
        {{"--history-days", "3651"}, "Invalid Viewer history retention days"},
        {{"--history-days", "4294967296"}, "Invalid Viewer history retention days"},
        {{"--history-days", "1.5"}, "Invalid Viewer history retention days"},
        // The value check comes before the name check.
        {{"--relay"}, "Missing command-line option value"},
        {{"--relay", ""}, "Missing command-line option value"},
        {{"--relay", "", "relay.example.net"}, "Missing command-line option value"},
        {{"--verbose"}, "Missing command-line option value"},
        {{"--verbose", ""}, "Missing command-line option value"},
        {{"--installed", "--port"}, "Missing command-line option value"},
        {{"--local-preview "}, "Missing command-line option value"},
        {{"--LOCAL-PREVIEW"}, "Missing command-line option value"},
        {{"--verbose", "1"}, "Unknown command-line option"},
        {{"--PORT", "80"}, "Unknown command-line option"},
        {{"--port=80", "x"}, "Unknown command-line option"},
        {{"-port", "80"}, "Unknown command-line option"},
        {{"--local-preview", "x"}, "Unknown command-line option"},
        {{"--installed", "", "x"}, "Unknown command-line option"},
        // Values that are not well-formed UTF-8.
        {{"--relay", "relay\xFF"}, "Cannot convert option to UTF-8"},
        {{"--relay", "\xED\xA0\x80"}, "Cannot convert option to UTF-8"},
        {{"--ca",
          "\xC0\xAF"
          "ca.pem"},
         "Cannot convert option to UTF-8"},
        {{"--port", "\xF4\x90\x80\x80"}, "Cannot convert option to UTF-8"},
        // The first invalid option ends parsing, even if a later one would fix it.
        {{"--port", "0", "--port", "80"}, "Invalid Relay port"},
        {{"--port", "80", "--bogus", "1", "--port", "0"}, "Unknown command-line option"},
        // An unreadable profiles file.
        {{"--profiles", "/nonexistent/profiles.txt"}, "Three profile lines are required"},
    };
    // Bracketing each argument makes empty strings and trailing spaces visible in a failure
    // message, for example [--relay][].
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) {
            shown += "[" + a + "]";
        }
        EXPECT_EQ(errorOf(c.arguments), c.error) << shown;
    }
}

// The bounds accepted here are port 1 to 65,535, --file-mib 1 to 65,536, --file-entries 1 to 8,192
// and --history-days 0 to 3,650. Leading zeros are ignored, so 0080 is port 80 and a long run of
// zeros ending in 1 is one MiB, 1,048,576 bytes. 65,536 MiB is 65,536 × 1,048,576 = 68,719,476,736
// bytes.
TEST(CommandLine, AcceptsValuesAtTheirBoundsAndLetsTheLastOccurrenceWin) {
    struct Case {
        Arguments arguments;
        std::function<void(const Settings&)> check;
    };
    const Case cases[] = {
        {{"--port", "0080"}, [](const Settings& s) { EXPECT_EQ(s.relayPort, 80); }},
        {{"--port", "1"}, [](const Settings& s) { EXPECT_EQ(s.relayPort, 1); }},
        {{"--port", "65535"}, [](const Settings& s) { EXPECT_EQ(s.relayPort, 65535); }},
        {{"--port", "80", "--port", "443"}, [](const Settings& s) { EXPECT_EQ(s.relayPort, 443); }},
        {{"--file-mib", "65536"},
         [](const Settings& s) { EXPECT_EQ(s.fileLimitBytes, 68'719'476'736ull); }},
        {{"--file-mib", "000000000000000000000001"},
         [](const Settings& s) { EXPECT_EQ(s.fileLimitBytes, 1'048'576ull); }},
        {{"--file-entries", "8192"}, [](const Settings& s) { EXPECT_EQ(s.fileItemLimit, 8192u); }},
        {{"--file-entries", "1"}, [](const Settings& s) { EXPECT_EQ(s.fileItemLimit, 1u); }},
        {{"--history-days", "0"}, [](const Settings& s) { EXPECT_EQ(s.historyDays, 0u); }},
        {{"--history-days", "3650"}, [](const Settings& s) { EXPECT_EQ(s.historyDays, 3650u); }},
        {{"--installed", "--installed"}, [](const Settings& s) { EXPECT_TRUE(s.installed); }},
        {{"--relay", "röle.örnek.com.tr"},
         [](const Settings& s) { EXPECT_EQ(s.relayHost, "röle.örnek.com.tr"); }},
        // A value is taken as it stands, even when it looks like an option.
        {{"--relay", "--port"}, [](const Settings& s) { EXPECT_EQ(s.relayHost, "--port"); }},
        // --ca is stored unchanged, not made absolute.
        {{"--ca", "certs/ca.pem"}, [](const Settings& s) { EXPECT_EQ(s.caFile, "certs/ca.pem"); }},
        {{"--relay", "a", "--installed", "--relay", "b"},
         [](const Settings& s) {
             EXPECT_EQ(s.relayHost, "b");
             EXPECT_TRUE(s.installed);
         }},
    };
    for (const Case& c : cases) {
        // The first and last arguments together tell every case here apart.
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments.back());
        c.check(parseCommandLine(c.arguments));
    }
}

// A relative value is joined to the current folder without normalising, so "../" and a link name
// stay as written. An absolute value is kept unchanged even when it passes through a symbolic
// link.
TEST(CommandLine, MakesPathOptionsAbsoluteWithoutResolvingLinks) {
    test::TempDir folder;
    fs::create_directory(folder / "real");
    // The link inside the temporary folder lets the recovery-directory check show that the link is
    // not replaced by the real folder.
    fs::create_directory_symlink(folder / "real", folder / "link");
    const fs::path cwd = fs::current_path();
    const Settings s =
        parseCommandLine({"--directory-file", "link/Directory.dat", "--device-file",
                          "../HostDevice.dat", "--recovery-directory", (folder / "link").string()});
    EXPECT_EQ(s.directoryFile, cwd / "link/Directory.dat");
    EXPECT_EQ(s.deviceFile, cwd / "../HostDevice.dat");
    EXPECT_EQ(s.recoveryDirectory, folder / "link");
    // Paths are bytes here: a value that is not UTF-8 is still a usable path.
    EXPECT_EQ(parseCommandLine({"--device-file", "/var/tmp/\xFF.dat"}).deviceFile,
              fs::path("/var/tmp/\xFF.dat"));
}

// Entering a folder and then deleting it leaves no readable current path. A relative value then
// needs that path and the parse throws a filesystem_error, while an absolute value still parses.
TEST(CommandLine, ReportsTheFileSystemErrorWhenTheCurrentFolderIsGone) {
    const fs::path cwd = fs::current_path();
    std::string error;
    {
        test::TempDir folder;
        fs::create_directory(folder / "gone");
        fs::current_path(folder / "gone");
        fs::remove(folder / "gone");
        // An absolute value needs no current folder.
        EXPECT_EQ(parseCommandLine({"--device-file", "/srv/HostDevice.dat"}).deviceFile,
                  "/srv/HostDevice.dat");
        try {
            parseCommandLine({"--device-file", "HostDevice.dat"});
        } catch (const fs::filesystem_error& e) {
            error = e.what();
        }
        // Restores the working folder before the temporary folder goes away, so later tests do not
        // run in a deleted folder.
        fs::current_path(cwd);
    }
    // Only the system error text is matched, not the whole message.
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// A profiles file holds one line of four numbers per profile. The last two numbers of a line are
// stored in the opposite order, so "640 360 10 500000" becomes {640, 360, 500000, 10}.
TEST(CommandLine, ProfilesOptionReplacesAllThreeProfiles) {
    test::TempDir folder;
    const auto file = folder.writeFile("profiles.txt",
                                       "640 360 10 500000\n1280 720 15 1000000\n1920 1080 30 "
                                       "6000000\n");
    const Settings s = parseCommandLine({"--profiles", file.string()});
    EXPECT_EQ(s.profiles[0], (QualityProfile{640, 360, 500'000, 10}));
    EXPECT_EQ(s.profiles[1], (QualityProfile{1280, 720, 1'000'000, 15}));
    EXPECT_EQ(s.profiles[2], (QualityProfile{1920, 1080, 6'000'000, 30}));
}

}  // namespace
}  // namespace tarvolin::remote
