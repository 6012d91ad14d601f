// Screen capture of a 1920 × 1080 monitor on a private Xvfb, in one run:
//  - one picture through ScreenCapture (a one-pixel change, then waiting for
//    the published picture) against the same change followed by a bare
//    xcb_shm_get_image of the same area into one reused segment;
//  - a static screen: pictures produced and the process's CPU time over a few
//    seconds after the first picture (the main thread only sleeps, so the
//    time is the capture thread's).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <benchmark/benchmark.h>

#include "media/screen_capture.h"
#include "media_bench_ratio.h"
#include "support/xvfb_server.h"

namespace tarvolin::remote::bench {
namespace {

using namespace std::chrono_literals;

// Returns one Xvfb server shared by every benchmark here, started on the first call through a
// function-local static, so every run captures the same display.
test::XvfbServer& server() {
    static test::XvfbServer instance([] {
        // The captured monitor, and beside it one that is not captured: the
        // bare reads in alternating rounds draw there, so that they do not
        // wake the capture.
        test::XvfbOptions options;
        // 3840 is two 1920-wide monitors side by side; ASIDE begins at x = 1920, where the
        // captured one ends.
        options.width = 3840;
        options.height = 1080;
        options.monitors = {{"CAPTURED", 0, 0, 1920, 1080, true},
                            {"ASIDE", 1920, 0, 1920, 1080, false}};
        return options;
    }());
    return instance;
}

// Holds its own X connection and graphics context on the root window of the first screen; it draws
// single pixels and issues the bare shm reads, and the destructor closes the connection.
class Painter final {
  public:
    Painter() {
        connection_ = xcb_connect(server().display().c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        gc_ = xcb_generate_id(connection_);
        xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
    }
    ~Painter() { xcb_disconnect(connection_); }

    // A one-pixel change, finished when this returns.
    void touch(std::int16_t x = 960) {
        // XOR with 0xFFFFFF flips the foreground between 0 and 0xFFFFFF on each call, so every
        // touch really changes the pixel at (x, 540) instead of repainting it in the same colour.
        colour_ ^= 0xFFFFFF;
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour_);
        const xcb_rectangle_t r{x, 540, 1, 1};
        xcb_poly_fill_rectangle(connection_, screen_->root, gc_, 1, &r);
        // A GetInputFocus round trip: the X server answers requests in order, so once this reply
        // arrives the fill sent before it has been processed. The reply itself is only freed.
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return screen_->root; }

  private:
    xcb_connection_t* connection_;
    const xcb_screen_t* screen_;
    xcb_gcontext_t gc_;
    std::uint32_t colour_ = 0;
};

// Times each iteration in wall time, from the touch until ScreenCapture has published the next
// picture, and averages the capture's own latencyMs into a counter.
void captureThroughScreenCapture(benchmark::State& state) {
    Painter painter;
    ScreenCapture capture(0, PrimaryMonitor, {server().display(), &steadyClock()});
    // Spins with yield until at least count pictures are published and a frame is present. It
    // returns false only if the capture reaches Failed; otherwise it never gives up.
    auto waitForCount = [&](std::uint64_t count) {
        for (;;) {
            const CaptureSnapshot s = capture.snapshot();
            if (s.state == CaptureState::Failed) {
                return false;
            }
            if (s.pictureCount >= count && s.frame) {
                return true;
            }
            std::this_thread::yield();
        }
    };
    if (!waitForCount(1)) {
        state.SkipWithError("capture failed");
        return;
    }
    // The baseline is taken after the first picture, so each iteration's ++count waits for exactly
    // one picture more than was published before its touch.
    std::uint64_t count = capture.snapshot().pictureCount;
    double latency = 0;
    for (auto _ : state) {
        painter.touch();
        waitForCount(++count);
        latency += capture.snapshot().latencyMs;
    }
    // Mean of the latencyMs read after each awaited picture: for example, 120 ms summed over 40
    // iterations gives 3.
    state.counters["capture_latency_ms"] = latency / static_cast<double>(state.iterations());
}

// The floor for the same work: touch the captured monitor, then one synchronous ShmGetImage of its
// full 1920 × 1080 area.
void captureBareShmGetImage(benchmark::State& state) {
    Painter painter;
    xcb_connection_t* c = painter.connection();
    // At 4 bytes per pixel, 1920 × 1080 × 4 = 8,294,400 bytes.
    const std::size_t bytes = 1920 * 1080 * 4;
    const int fd = ::memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        state.SkipWithError("memfd");
        return;
    }
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    // The segment is attached once and reused by every iteration, so the timed loop holds only the
    // touch and the read.
    xcb_shm_attach_fd(c, segment, fd, 0);
    for (auto _ : state) {
        painter.touch();
        // The plane mask ~0u asks for all planes. Waiting for the reply makes the timing include
        // the server's copy into the shared segment.
        auto* reply =
            xcb_shm_get_image_reply(c,
                                    xcb_shm_get_image(c, painter.root(), 0, 0, 1920, 1080, ~0u,
                                                      XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                                    nullptr);
        benchmark::DoNotOptimize(reply);
        std::free(reply);
    }
    xcb_shm_detach(c, segment);
    ::munmap(data, bytes);
}

// Sums user and system time of the whole process: 1 s and 250,000 µs of user time plus 0 s and
// 50,000 µs of system time give 1.3.
double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs once (see main): a capture is made, its first picture is awaited, and then the screen is
// left untouched for 3 s.
void staticScreenCpu(benchmark::State& state) {
    for (auto _ : state) {
        ScreenCapture capture(30, PrimaryMonitor, {server().display(), &steadyClock()});
        while (!capture.snapshot().frame) {
            std::this_thread::sleep_for(1ms);
        }
        const std::uint64_t before = capture.snapshot().pictureCount;
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = processCpuSeconds() - cpuBefore;
        // The pictures published during those 3 s while nothing on the screen changed.
        state.counters["pictures_after_first"] =
            static_cast<double>(capture.snapshot().pictureCount - before);
        // CPU seconds as a share of one core over the measured wall time: 0.15 s over 3.0 s gives
        // 5.
        state.counters["capture_cpu_percent_of_core"] = 100.0 * cpu / wall;
    }
}

// Both again in alternating rounds of the same work, wall time: the load of
// a shared machine then weighs on both alike.
void printPairedRatio() {
    Painter painter;
    ScreenCapture capture(0, PrimaryMonitor, {server().display(), &steadyClock()});
    while (!capture.snapshot().frame) {
        std::this_thread::sleep_for(1ms);
    }
    // The baseline is taken after the first picture; the first lambda raises it by one per round
    // and waits for that picture.
    std::uint64_t count = capture.snapshot().pictureCount;
    xcb_connection_t* c = painter.connection();
    const std::size_t bytes = 1920 * 1080 * 4;
    const int fd = ::memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        // If the memfd cannot be made or sized, nothing is measured or printed.
        return;
    }
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    xcb_shm_attach_fd(c, segment, fd, 0);
    const PairedResult r = measurePaired(
        [&] {
            painter.touch();
            ++count;
            while (capture.snapshot().pictureCount < count) {
                std::this_thread::yield();
            }
        },
        [&] {
            // x = 2880 lies on the ASIDE monitor, so this round's change adds no picture to the
            // count the first lambda waits on.
            painter.touch(1920 + 960);
            std::free(
                xcb_shm_get_image_reply(c,
                                        xcb_shm_get_image(c, painter.root(), 0, 0, 1920, 1080, ~0u,
                                                          XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
                                        nullptr));
        },
        Clock::Wall, 40, 10);
    std::printf("\nAlternating rounds (fastest round, wall time):\n");
    printPaired("Capture 1080p: ScreenCapture vs bare shm_get_image", r);
    xcb_shm_detach(c, segment);
    ::munmap(data, bytes);
}

}  // namespace
}  // namespace tarvolin::remote::bench

int main(int argc, char** argv) {
    using namespace tarvolin::remote::bench;
    // UseRealTime is used because the work happens in the capture thread and the X server, which
    // the main thread's CPU time would not count.
    benchmark::RegisterBenchmark("Capture1080p/ScreenCapture", captureThroughScreenCapture)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Capture1080p/bare_xcb_shm_get_image", captureBareShmGetImage)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("StaticScreen/ScreenCapture_30fps", staticScreenCpu)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    const int result = runWithRatios(
        argc, argv, {{"Capture1080p/ScreenCapture", "Capture1080p/bare_xcb_shm_get_image"}});
    printPairedRatio();
    return result;
}
