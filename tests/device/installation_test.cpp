/*
 * Tests two parts of the device installation code. serviceStateText is checked with a table that
 * maps state numbers to texts, including numbers outside the known states. Installed-copy
 * detection is checked by running a probe executable as a child process, once from each location.
 * Each run gets the argument "installed" and a prefix, and must write "1" or "0" as its first
 * output line. The test program itself must not count as installed.
 */
#include "device/installation.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarvolin::remote::device {
namespace {

namespace fs = std::filesystem;

TEST(ServiceStateText, GivesTheTextOfEachStateAndOfUnknownOnes) {
    // States 0, 4 and -1 all expect the same text, so any number outside 1..3 falls back to the
    // unreadable-state message.
    const std::pair<int, std::string_view> cases[] = {
        {0, "Sistem servis durumu okunamadı."}, {1, "Sistem servisi kurulu değil."},
        {2, "Sistem servisi çalışmıyor."},      {3, "Sistem servisi çalışıyor."},
        {4, "Sistem servis durumu okunamadı."}, {-1, "Sistem servis durumu okunamadı."},
    };
    for (const auto& [state, text] : cases) {
        // Streaming the state labels any failing case with the number that produced it.
        EXPECT_EQ(serviceStateText(state), text) << state;
    }
}

TEST(InstalledCopy, OnlyTheExecutableAtTheInstalledPathIsTheInstalledCopy) {
    test::TempDir dir;
    const fs::path prefix = dir / "opt";
    // The installed path is the prefix, then a folder, then an executable with the same name. For
    // the prefix dir/opt this is dir/opt/Tarvolin.Remote.Host/Tarvolin.Remote.Host.
    const fs::path installed = installedHostPath(prefix);
    EXPECT_EQ(installed, prefix / "Tarvolin.Remote.Host/Tarvolin.Remote.Host");
    fs::create_directories(installed.parent_path());
    fs::copy_file(TARVOLIN_DEVICE_PROBE, installed);
    fs::create_directories(dir / "copy/Tarvolin.Remote.Host");
    const fs::path copy = dir / "copy/Tarvolin.Remote.Host/Tarvolin.Remote.Host";
    // This byte-identical copy sits under a folder of the same name. Its expected "0" shows that
    // location decides, not file contents.
    fs::copy_file(installed, copy);
    const fs::path link = dir / "link";
    // The link is expected to answer "1", so the check follows the link to its target.
    fs::create_symlink(installed, link);
    // The same folder under a name that differs only in letter case.
    const fs::path otherCase = dir / "OPT";

    struct Case {
        const char* name;
        fs::path executable;
        fs::path prefix;
        std::string expected;
    };
    // Each row gives the executable to start, the prefix to pass and the expected first line. The
    // dotted prefix expects "1" because the path is compared after its "." is resolved. The
    // upper-case prefix expects "0" because letter case counts.
    const Case cases[] = {
        {"installed", installed, prefix, "1"},
        {"identical copy elsewhere", copy, prefix, "0"},
        {"started through a link", link, prefix, "1"},
        {"prefix in other case", installed, otherCase, "0"},
        {"prefix spelled with a dot", installed, dir.path() / "." / "opt", "1"},
    };
    for (const Case& c : cases) {
        test::ChildOptions options;
        options.arguments = {c.executable.string(), "installed", c.prefix.string()};
        options.outputFile = dir / "out";
        // Removing the previous output keeps a stale answer from passing if a child writes
        // nothing.
        fs::remove(dir / "out");
        EXPECT_EQ(test::runCommand(std::move(options)), 0) << c.name;
        std::ifstream in(dir / "out");
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, c.expected) << c.name;
    }
    // This test program lives in the build folder, not under the built-in prefix.
    EXPECT_FALSE(isInstalledCopy());
}

}  // namespace
}  // namespace tarvolin::remote::device
