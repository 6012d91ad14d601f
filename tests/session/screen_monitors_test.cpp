/*
 * Checks monitor enumeration against a virtual X server started with a 1600×900 screen. The screen
 * is split into two side-by-side 800×900 monitors, and only the left one is primary. The test
 * needs the Xvfb and xrandr tools.
 */
#include "session/screen_monitors.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/require_tool.h"
#include "support/xvfb_server.h"

namespace tarvolin::remote::session {
namespace {

TEST(ScreenMonitors, GivesTheDisplaysMonitorsAsMonitorListEntries) {
    TARVOLIN_REQUIRE_TOOL("Xvfb");
    TARVOLIN_REQUIRE_TOOL("xrandr");
    remote::test::XvfbServer server(
        {.width = 1600,
         .height = 900,
         .monitors = {{"LEFT", 0, 0, 800, 900, true}, {"RIGHT", 800, 0, 800, 900, false}}});
    auto entries = makeScreenMonitorSource(server.display())->enumerate();
    ASSERT_EQ(entries.size(), 2u);
    // The test does not rely on the order in which monitors are listed, so the entries are sorted
    // by left edge first.
    std::sort(entries.begin(), entries.end(),
              [](const MonitorEntry& a, const MonitorEntry& b) { return a.left < b.left; });
    // right is left plus width: the second monitor starts at x 800 with width 800, which gives
    // right 1600.
    EXPECT_EQ(entries[0].right, 800);
    EXPECT_EQ(entries[1].left, 800);
    EXPECT_EQ(entries[1].right, 1600);
    EXPECT_EQ(entries[1].bottom, 900);
    EXPECT_NE(entries[0].id, entries[1].id);
    // Exactly one entry is primary, matching the single true flag in the server setup.
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const MonitorEntry& e) { return e.primary; }),
              1);
    for (const MonitorEntry& e : entries) {
        EXPECT_FALSE(e.name.empty());
        EXPECT_GE(e.dpiX, 1);
        EXPECT_LE(e.dpiX, 1024);
    }
    // A display that is not there: no monitors, no exception.
    EXPECT_TRUE(makeScreenMonitorSource(":999")->enumerate().empty());
}

}  // namespace
}  // namespace tarvolin::remote::session
