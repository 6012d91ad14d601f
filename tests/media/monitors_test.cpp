// The monitor list rules and the composition of several monitors into one
// picture, on plain values.
#include "media/monitors.h"

#include <gtest/gtest.h>

#include "media/screen_capture.h"

namespace tarvolin::remote {
namespace {

// Only bounds and primary are set; every other field keeps its default, which the equality test
// relies on.
MonitorInfo monitor(Rect bounds, bool primary = false) {
    MonitorInfo m;
    m.bounds = bounds;
    m.primary = primary;
    return m;
}

TEST(MonitorId, IsFnv1aOverUtf16CodeUnits) {
    // The empty string folds in nothing, so the result is the starting value itself.
    EXPECT_EQ(monitorIdOf(u""), 0xCBF29CE484222325ull);
    // One step by hand: (basis ^ 0x41) × prime.
    EXPECT_EQ(monitorIdOf(u"A"), (0xCBF29CE484222325ull ^ 0x41) * 0x100000001B3ull);
    // A code unit above 0xFF is combined whole, not byte by byte.
    EXPECT_EQ(monitorIdOf(u"\u0130"), (0xCBF29CE484222325ull ^ 0x130) * 0x100000001B3ull);
    EXPECT_NE(monitorIdOf(u"DP-1"), monitorIdOf(u"DP-2"));
}

TEST(MonitorInfoList, SkipsDuplicatesSortsPrimaryFirstAndKeepsSixteen) {
    MonitorInfoList list;
    for (int i = 0; i < 17; ++i) {
        const std::u16string name = u"M" + std::u16string(1, static_cast<char16_t>(u'a' + i));
        // Names run from "Ma" to "Mq", one 100-wide monitor per step along x; i == 9 makes "Mj"
        // the primary.
        addEnumeratedMonitor(list, name, monitor({i * 100, 0, i * 100 + 100, 100}, i == 9));
    }
    // The same device name again is not listed twice; the first one stays.
    addEnumeratedMonitor(list, u"Ma", monitor({5000, 0, 5100, 100}));
    // The duplicate is skipped, so all 17 distinct names remain before the limit.
    ASSERT_EQ(list.size(), 17u);
    sortAndLimitMonitors(list);
    ASSERT_EQ(list.size(), 16u);
    EXPECT_TRUE(list.front().primary);
    EXPECT_EQ(list.front().monitorId, monitorIdOf(u"Mj"));
    // Starts at 2 so the primary at index 0 is left out; the rest must rise strictly by monitorId.
    for (std::size_t i = 2; i < list.size(); ++i) {
        EXPECT_LT(list[i - 1].monitorId, list[i].monitorId);
    }
    // No entry has the duplicate's bounds, so the first "Ma" is the one that stayed.
    for (const MonitorInfo& m : list) {
        EXPECT_NE(m.bounds.left, 5000);
    }
}

TEST(MonitorInfoList, EqualityComparesEveryField) {
    MonitorInfoList a;
    addEnumeratedMonitor(a, u"X", monitor({0, 0, 10, 10}, true));
    MonitorInfoList b = a;
    EXPECT_EQ(a, b);
    // Changing dpiX, name or handle, or adding an element, each breaks equality on its own.
    b[0].dpiX = 120;
    EXPECT_NE(a, b);
    b = a;
    b[0].name = u"other";
    EXPECT_NE(a, b);
    b = a;
    b[0].handle = 7;
    EXPECT_NE(a, b);
    b.push_back(a[0]);
    EXPECT_NE(a, b);
}

TEST(SelectionBounds, FollowsTheSelector) {
    MonitorInfoList list;
    addEnumeratedMonitor(list, u"L", monitor({-1920, 0, 0, 1080}));
    addEnumeratedMonitor(list, u"P", monitor({0, 0, 2560, 1440}, true));
    addEnumeratedMonitor(list, u"T", monitor({0, -1080, 1920, 0}));
    sortAndLimitMonitors(list);
    struct Case {
        std::uint64_t selector;
        Rect expected;
    };
    // The union takes left from L, top from T and right and bottom from P; an unknown id gives an
    // empty Rect.
    const Case cases[] = {
        {AllMonitors, {-1920, -1080, 2560, 1440}},
        {PrimaryMonitor, {0, 0, 2560, 1440}},
        {monitorIdOf(u"T"), {0, -1080, 1920, 0}},
        {monitorIdOf(u"nothing"), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(selectionBounds(list, c.selector), c.expected) << c.selector;
    }
    EXPECT_EQ(selectionBounds({}, AllMonitors), Rect{});
    EXPECT_EQ(selectionBounds({}, PrimaryMonitor), Rect{});
    // No primary monitor: PrimaryMonitor selects nothing.
    MonitorInfoList noPrimary;
    addEnumeratedMonitor(noPrimary, u"L", monitor({0, 0, 10, 10}));
    EXPECT_EQ(selectionBounds(noPrimary, PrimaryMonitor), Rect{});
}

std::shared_ptr<Frame> filled(std::uint32_t w, std::uint32_t h, std::uint32_t rotation,
                              std::uint8_t value, std::int64_t timestamp) {
    auto f = Frame::create(w, h, rotation, timestamp);
    // Every byte, alpha included, is set to value.
    std::fill_n(f->mutablePixels(), f->byteSize(), value);
    return f;
}

const std::uint8_t* at(const Frame& f, std::uint32_t x, std::uint32_t y) {
    // Row and column are widened to size_t before multiplying; each pixel is 4 bytes.
    return f.pixels() + std::size_t{y} * f.stride() + std::size_t{x} * 4;
}

TEST(ComposeMonitors, TwoUltraHdMonitorsSideBySideGive5120By1440) {
    FramePool pool;
    const ComposeSource sources[] = {
        {{0, 0, 3840, 2160}, filled(3840, 2160, 0, 0x11, 5)},
        {{3840, 0, 7680, 2160}, filled(3840, 2160, 0, 0x22, 9)},
    };
    // The 7680 × 2160 union is scaled by two thirds to 5120 × 1440, so the join between monitors
    // falls at x = 2560.
    const auto out = composeMonitors(sources, {0, 0, 7680, 2160}, pool);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width(), 5120u);
    EXPECT_EQ(out->height(), 1440u);
    EXPECT_EQ(out->rotation(), 0u);
    // The output carries 9, the second source's timestamp, not the first's 5.
    EXPECT_EQ(out->timestamp(), 9);
    EXPECT_EQ(at(*out, 2559, 700)[0], 0x11);
    EXPECT_EQ(at(*out, 2560, 700)[0], 0x22);
    EXPECT_EQ(at(*out, 5119, 1439)[0], 0x22);
}

TEST(ComposeMonitors, DrawsRotatedMonitorsUprightAndLeavesGapsZero) {
    // A landscape monitor at 0,0 (4 × 2) and a portrait one (2 × 4 on the
    // desktop) stored in landscape with rotation 1, at 4,0. The union is 6 × 4;
    // the area below the landscape monitor is covered by nothing.
    auto portrait = Frame::create(4, 2, 1, 1);
    // Desktop pixel (x, y) of the portrait monitor gets the value 1 + x + 2 y.
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 2; ++x) {
            // Maps each desktop pixel of the portrait monitor to its place in the 4 × 2 stored
            // buffer; row × 16 because a stored row is 4 pixels of 4 bytes.
            const StoredPosition p = desktopToStored(1, 4, 2, x, y);
            std::fill_n(portrait->mutablePixels() + p.row * 16 + p.column * 4, 4,
                        static_cast<std::uint8_t>(1 + x + 2 * y));
        }
    }
    FramePool pool;
    const ComposeSource sources[] = {{{0, 0, 4, 2}, filled(4, 2, 0, 0xAA, 0)},
                                     {{4, 0, 6, 4}, portrait}};
    const auto out = composeMonitors(sources, {0, 0, 6, 4}, pool);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->width(), 6u);
    ASSERT_EQ(out->height(), 4u);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 6; ++x) {
            const std::uint8_t expected =
                x >= 4 ? static_cast<std::uint8_t>(1 + (x - 4) + 2 * y) : (y < 2 ? 0xAA : 0);
            for (int c = 0; c < 4; ++c) {
                ASSERT_EQ(at(*out, x, y)[c], expected) << x << "," << y;
            }
        }
    }
}

TEST(ComposeMonitors, LaterMonitorsOverwriteEarlierOnesAndEmptyUnionsGiveNothing) {
    FramePool pool;
    const ComposeSource sources[] = {{{0, 0, 8, 8}, filled(8, 8, 0, 1, 0)},
                                     {{4, 4, 8, 8}, filled(4, 4, 0, 2, 0)}};
    const auto out = composeMonitors(sources, {0, 0, 8, 8}, pool);
    ASSERT_TRUE(out);
    // (3, 3) lies only in the first source, while (4, 4) lies in both and shows the second.
    EXPECT_EQ(at(*out, 3, 3)[0], 1);
    EXPECT_EQ(at(*out, 4, 4)[0], 2);
    // An empty union gives a null frame instead of a zero-sized one.
    EXPECT_EQ(composeMonitors(sources, {}, pool), nullptr);
}

}  // namespace
}  // namespace tarvolin::remote
