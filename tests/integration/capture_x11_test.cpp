// Screen capture and the monitor list against a private Xvfb: known colours
// drawn on the root window, logical monitors made with xrandr, pictures only
// on damage, recovery from a vanished monitor, and a refused pixel format.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "media/monitors.h"
#include "media/screen_capture.h"
#include "support/require_tool.h"
#include "support/xvfb_server.h"

namespace tarvolin::remote {
namespace {

using namespace std::chrono_literals;
using test::XvfbOptions;
using test::XvfbServer;

// Describes a single-monitor Xvfb screen. Depth defaults to 24; the 16-bit test passes a different
// depth to get a pixel format the capture refuses.
XvfbOptions screen(int width, int height, int depth = 24) {
    XvfbOptions options;
    options.width = width;
    options.height = height;
    options.depth = depth;
    return options;
}

// The capture holds the clock by address, so a ManualClock passed here must be declared before the
// capture that uses it. Tests that step time do exactly that.
CaptureOptions on(const XvfbServer& server, MonotonicClock& clock = steadyClock()) {
    return {server.display(), &clock};
}

// Draws filled rectangles on the root window of a display.
class Painter final {
  public:
    // Uses the first screen of the display and a graphics context made with no initial values.
    // Drawing goes straight onto the root window the capture reads.
    explicit Painter(const std::string& display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
    }
    ~Painter() { xcb_disconnect(connection_); }

    // rgb is written as the foreground value, so 0xFF0000 on a 24-bit screen reads back as kRed
    // through bgr.
    void fill(int x, int y, int w, int h, std::uint32_t rgb) {
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
        xcb_poly_fill_rectangle(connection_, screen_->root, gc_, 1, &r);
        // A round trip: the drawing is done when this returns.
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

  private:
    xcb_connection_t* connection_;
    const xcb_screen_t* screen_;
    xcb_gcontext_t gc_;
};

// Polls the capture until `done` holds or a generous bound passes.
CaptureSnapshot waitFor(const ScreenCapture& capture,
                        const std::function<bool(const CaptureSnapshot&)>& done) {
    // The loop returns the last snapshot even when done never held. Each caller therefore asserts
    // on the result instead of trusting the wait.
    const auto until = std::chrono::steady_clock::now() + 10s;
    CaptureSnapshot s = capture.snapshot();
    while (!done(s) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
        s = capture.snapshot();
    }
    return s;
}

bool hasPicture(const CaptureSnapshot& s) {
    // A Running state without a frame does not count; a frame is required too.
    return s.state == CaptureState::Running && s.frame;
}

// {B, G, R} of the pixel at x, y.
std::array<int, 3> bgr(const Frame& f, std::uint32_t x, std::uint32_t y) {
    // Four bytes per pixel, rows stride bytes apart. For (10, 10) with stride 2560 the offset is
    // 10*2560 + 40 = 25640.
    const std::uint8_t* p = f.pixels() + std::size_t{y} * f.stride() + std::size_t{x} * 4;
    return {p[0], p[1], p[2]};
}

// Triples are in frame byte order, blue first, so red is {0, 0, 255}.
constexpr std::array<int, 3> kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0},
    kWhite{255, 255, 255}, kBlack{0, 0, 0};

class CaptureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both tools must be present, since servers with several monitors are set up with xrandr.
        TARVOLIN_REQUIRE_TOOL("Xvfb");
        TARVOLIN_REQUIRE_TOOL("xrandr");
    }
};

TEST_F(CaptureTest, CapturesTheDrawnColoursOfOneMonitor) {
    XvfbServer server(screen(640, 480));
    Painter painter(server.display());
    painter.fill(0, 0, 640, 480, 0x000000);
    // Covers x 10..109 and y 10..59. That is why (109, 59) is red and (110, 59) is black.
    painter.fill(10, 10, 100, 50, 0xFF0000);
    painter.fill(600, 440, 40, 40, 0x00FF00);

    // Xvfb marks no monitor primary: its only monitor stands in.
    const MonitorInfoList list = enumerateMonitors(server.display());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].primary);

    ScreenCapture capture(0, PrimaryMonitor, on(server));
    const CaptureSnapshot s = waitFor(capture, hasPicture);
    ASSERT_TRUE(hasPicture(s)) << int(s.state) << " " << std::hex << s.error;
    const Frame& f = *s.frame;
    EXPECT_EQ(f.width(), 640u);
    EXPECT_EQ(f.height(), 480u);
    // 640 * 4 = 2560 bytes per row, so rows carry no padding.
    EXPECT_EQ(f.stride(), 640u * 4);
    EXPECT_EQ(f.rotation(), 0u);
    EXPECT_EQ(bgr(f, 10, 10), kRed);
    EXPECT_EQ(bgr(f, 109, 59), kRed);
    EXPECT_EQ(bgr(f, 110, 59), kBlack);
    EXPECT_EQ(bgr(f, 639, 479), kGreen);
    EXPECT_EQ(bgr(f, 0, 0), kBlack);
    // A static screen yields exactly one picture.
    EXPECT_EQ(s.pictureCount, 1u);
    EXPECT_GE(s.latencyMs, 0.0);
}

TEST_F(CaptureTest, ComposesTwoLogicalMonitorsAndLeavesTheUncoveredAreaZero) {
    // LEFT covers 0..800 × 0..900, RIGHT 800..1600 × 100..700: the root
    // window's pixels above and below RIGHT belong to no monitor.
    XvfbServer server(
        {.width = 1600,
         .height = 900,
         .monitors = {{"LEFT", 0, 0, 800, 900, false}, {"RIGHT", 800, 100, 800, 600, true}}});
    Painter painter(server.display());
    painter.fill(0, 0, 1600, 900, 0xFFFFFF);
    painter.fill(100, 100, 50, 50, 0xFF0000);
    painter.fill(900, 200, 50, 50, 0x0000FF);

    // AllMonitors gives one frame over the bounding box of both monitors, 1600 by 900.
    ScreenCapture capture(0, AllMonitors, on(server));
    const CaptureSnapshot s = waitFor(capture, hasPicture);
    ASSERT_TRUE(hasPicture(s)) << int(s.state) << " " << std::hex << s.error;
    const Frame& f = *s.frame;
    ASSERT_EQ(f.width(), 1600u);
    ASSERT_EQ(f.height(), 900u);
    EXPECT_EQ(bgr(f, 120, 120), kRed);
    EXPECT_EQ(bgr(f, 920, 220), kBlue);
    EXPECT_EQ(bgr(f, 1200, 400), kWhite);
    EXPECT_EQ(bgr(f, 799, 899), kWhite);
    // These points lie outside both monitors. RIGHT spans y 100..699, so (800, 0) and (1599, 99)
    // are above it, and (1200, 700) and (1599, 899) are below it. All four bytes, including the
    // fourth, must be zero.
    for (const auto& [x, y] : {std::pair{800u, 0u}, std::pair{1599u, 99u}, std::pair{1200u, 700u},
                               std::pair{1599u, 899u}}) {
        const std::uint8_t* p = f.pixels() + y * f.stride() + x * 4;
        EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{0, 0, 0, 0}))
            << x << "," << y;
    }

    // The primary monitor alone.
    ScreenCapture primary(0, PrimaryMonitor, on(server));
    const CaptureSnapshot p = waitFor(primary, hasPicture);
    ASSERT_TRUE(hasPicture(p));
    // Frame coordinates start at the monitor's corner, so (120, 120) is root (920, 220), the blue
    // square.
    EXPECT_EQ(p.frame->width(), 800u);
    EXPECT_EQ(p.frame->height(), 600u);
    EXPECT_EQ(bgr(*p.frame, 120, 120), kBlue);
}

TEST_F(CaptureTest, ListsTheLogicalMonitors) {
    XvfbServer server(
        {.width = 1600,
         .height = 900,
         .monitors = {{"LEFT", 0, 0, 800, 900, false}, {"RIGHT", 800, 100, 800, 600, true}}});
    const MonitorInfoList list = enumerateMonitors(server.display());
    ASSERT_EQ(list.size(), 2u);
    // The primary monitor is listed first even though LEFT was declared first. Bounds read as
    // left, top, right, bottom: 800 + 800 = 1600 and 100 + 600 = 700.
    EXPECT_EQ(list[0].monitorId, monitorIdOf(u"RIGHT"));
    EXPECT_TRUE(list[0].primary);
    EXPECT_EQ(list[0].bounds, (Rect{800, 100, 1600, 700}));
    EXPECT_EQ(list[0].name, u"RIGHT");  // no output: the monitor's own name
    EXPECT_EQ(list[1].monitorId, monitorIdOf(u"LEFT"));
    EXPECT_FALSE(list[1].primary);
    EXPECT_EQ(list[1].name, u"screen");  // the output it took over
    for (const MonitorInfo& m : list) {
        EXPECT_NEAR(m.dpiX, 96u, 1u);
        EXPECT_NEAR(m.dpiY, 96u, 1u);
        EXPECT_EQ(m.orientation, 0u);
    }
    // A second enumeration must give an equal list, so ids and order are stable.
    EXPECT_EQ(enumerateMonitors(server.display()), list);
    EXPECT_EQ(selectionBounds(list, AllMonitors), (Rect{0, 0, 1600, 900}));
    // An unreachable display gives an empty list rather than an exception.
    EXPECT_TRUE(enumerateMonitors(":98765").empty());
}

TEST_F(CaptureTest, TakesPicturesOnlyWhenItsMonitorChanges) {
    XvfbServer server(
        {.width = 1600,
         .height = 900,
         .monitors = {{"LEFT", 0, 0, 800, 900, true}, {"RIGHT", 800, 0, 800, 900, false}}});
    Painter painter(server.display());
    ScreenCapture capture(0, monitorIdOf(u"LEFT"), on(server));
    CaptureSnapshot s = waitFor(capture, hasPicture);
    ASSERT_TRUE(hasPicture(s));
    const FramePtr first = s.frame;

    // A static screen, and drawing on the other monitor: no new picture.
    painter.fill(900, 100, 50, 50, 0xFF0000);
    // 300 ms of real time with no change on LEFT leaves the count at 1.
    std::this_thread::sleep_for(300ms);
    s = capture.snapshot();
    EXPECT_EQ(s.pictureCount, 1u);
    EXPECT_EQ(s.frame, first);  // the latest picture stays published

    // A change on the captured monitor: pictures resume, and show it.
    painter.fill(100, 100, 50, 50, 0x00FF00);
    s = waitFor(capture, [](const CaptureSnapshot& x) { return x.pictureCount >= 2; });
    ASSERT_GE(s.pictureCount, 2u);
    EXPECT_EQ(bgr(*s.frame, 120, 120), kGreen);
    EXPECT_NE(s.frame, first);
}

TEST_F(CaptureTest, PacesPicturesToTheFrameRateByItsClock) {
    XvfbServer server(screen(320, 240));
    Painter painter(server.display());
    ManualClock clock;
    // A frame rate of 10 gives 1000 / 10 = 100 ms between pictures by the given clock.
    ScreenCapture capture(10, PrimaryMonitor, on(server, clock));
    CaptureSnapshot s = waitFor(capture, hasPicture);
    ASSERT_TRUE(hasPicture(s));
    ASSERT_EQ(s.pictureCount, 1u);

    // A change before the next due time (100 ms after the first picture by the
    // capture's clock) waits for it.
    painter.fill(10, 10, 20, 20, 0xFF0000);
    clock.advance(99ms);
    // 200 ms of real time passes here, yet no picture appears. Only the capture's own clock
    // releases the next one.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(capture.snapshot().pictureCount, 1u);
    // This brings the clock to exactly the 100 ms due time.
    clock.advance(1ms);
    s = waitFor(capture, [](const CaptureSnapshot& x) { return x.pictureCount >= 2; });
    ASSERT_EQ(s.pictureCount, 2u);
    EXPECT_EQ(bgr(*s.frame, 15, 15), kRed);
}

TEST_F(CaptureTest, RecoversWhenItsMonitorVanishesAndReturns) {
    XvfbServer server(
        {.width = 1600,
         .height = 900,
         .monitors = {{"LEFT", 0, 0, 800, 900, true}, {"RIGHT", 800, 0, 800, 900, false}}});
    ManualClock clock;
    // An id no monitor has: Recovering from the start.
    {
        ScreenCapture absent(0, monitorIdOf(u"ELSEWHERE"), on(server, clock));
        const CaptureSnapshot s = waitFor(
            absent, [](const CaptureSnapshot& x) { return x.state == CaptureState::Recovering; });
        EXPECT_EQ(s.state, CaptureState::Recovering);
        EXPECT_EQ(s.error, kCaptureMonitorNotFound);
        EXPECT_FALSE(s.frame);
    }

    ScreenCapture capture(0, monitorIdOf(u"RIGHT"), on(server, clock));
    ASSERT_TRUE(hasPicture(waitFor(capture, hasPicture)));
    // RIGHT is removed while it is being captured.
    ASSERT_EQ(server.run({"xrandr", "--delmonitor", "RIGHT"}), 0);
    // The layout is checked at least once a second by the capture's clock.
    clock.advance(1s);
    CaptureSnapshot s = waitFor(
        capture, [](const CaptureSnapshot& x) { return x.state == CaptureState::Recovering; });
    ASSERT_EQ(s.state, CaptureState::Recovering);
    EXPECT_EQ(s.error, kCaptureMonitorNotFound);
    EXPECT_FALSE(s.frame);
    const std::uint64_t count = s.pictureCount;

    // The geometry is width/millimetres x height/millimetres +x+y. This restores RIGHT at 800, 0
    // with no output attached.
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "RIGHT", "800/211x900/238+800+0", "none"}), 0);
    // The retry waits 250 ms of the capture's clock.
    clock.advance(250ms);
    s = waitFor(capture, hasPicture);
    ASSERT_TRUE(hasPicture(s)) << int(s.state) << " " << std::hex << s.error;
    EXPECT_EQ(s.frame->width(), 800u);
    // Comparing with count taken during Recovering shows the total kept growing across the state
    // changes.
    EXPECT_GT(s.pictureCount, count);  // the count survives state changes
}

TEST_F(CaptureTest, FailsOnAPixelFormatItCannotRead) {
    // A 16-bit depth ends in Failed, not Recovering: this error is not retried.
    XvfbServer server(screen(320, 240, 16));
    ScreenCapture capture(0, PrimaryMonitor, on(server));
    const CaptureSnapshot s =
        waitFor(capture, [](const CaptureSnapshot& x) { return x.state == CaptureState::Failed; });
    EXPECT_EQ(s.state, CaptureState::Failed);
    EXPECT_EQ(s.error, kCaptureUnsupportedFormat);
}

TEST_F(CaptureTest, RecoversWhenTheDisplayGoesAway) {
    auto server = std::make_unique<XvfbServer>(screen(320, 240));
    ScreenCapture capture(0, PrimaryMonitor, on(*server));
    ASSERT_TRUE(hasPicture(waitFor(capture, hasPicture)));
    // Destroying the server takes the display away while the capture is running.
    server.reset();
    const CaptureSnapshot s = waitFor(
        capture, [](const CaptureSnapshot& x) { return x.state == CaptureState::Recovering; });
    EXPECT_EQ(s.state, CaptureState::Recovering);
    // A lost connection leads to Recovering, unlike the refused format, which ends in Failed.
    EXPECT_EQ(s.error, kCaptureConnectionLost);
}

}  // namespace
}  // namespace tarvolin::remote
