// Captures one monitor, or all monitors composed into one picture, on a thread
// of its own, and publishes only the newest picture as a shared `Frame`.
//
// Consumers (the Host media pipeline, the local preview) poll `snapshot` from
// any thread; it copies the published fields under the object's mutex, and
// the `Frame` it hands out is immutable and needs no lock. The capture thread
// alone owns the display connection, its shared-memory segments and the
// per-monitor pictures. The object owns the thread: destruction asks it to
// stop and joins it. The clock must outlive the object.
//
// A picture is taken of a monitor only when the display reports damage within
// the monitor's rectangle (or when the monitor has no picture yet), so a
// static desktop costs no copying. The mouse pointer is never in a picture.
// The X server keeps the desktop upright, so captured pictures have rotation 0.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/clock.h"
#include "media/frame.h"
#include "media/monitors.h"

namespace tarvolin::remote {

enum class CaptureState : std::uint32_t { Starting = 0, Running = 1, Recovering = 2, Failed = 3 };

// The 32-bit codes that come with a state (logged in hexadecimal). The first
// three are recoverable: the capture retries every 250 ms.
inline constexpr std::uint32_t kCaptureOk = 0;
inline constexpr std::uint32_t kCaptureMonitorNotFound = 0x80A1'0001;
inline constexpr std::uint32_t kCaptureConnectionLost = 0x80A1'0002;
inline constexpr std::uint32_t kCaptureLayoutChanged = 0x80A1'0003;
inline constexpr std::uint32_t kCaptureTooLarge = 0x80A1'0010;
inline constexpr std::uint32_t kCaptureUnsupportedFormat = 0x80A1'0011;
inline constexpr std::uint32_t kCaptureExtensionMissing = 0x80A1'0012;
inline constexpr std::uint32_t kCaptureRequestFailed = 0x80A1'0013;
inline constexpr std::uint32_t kCaptureOutOfMemory = 0x80A1'0014;
inline constexpr std::uint32_t kCaptureInternalError = 0x80A1'0015;

bool isRecoverableCaptureError(std::uint32_t code) noexcept;

struct CaptureSnapshot {
    CaptureState state = CaptureState::Starting;
    std::uint32_t error = kCaptureOk;
    FramePtr frame;  // only while Running
    std::uint64_t pictureCount = 0;
    double latencyMs = 0.0;
};

struct CaptureOptions {
    // The X display to capture; empty means $DISPLAY.
    std::string display;
    // Time stamps, pacing and the recovery wait read this clock.
    MonotonicClock* clock = &steadyClock();
};

class ScreenCapture final {
  public:
    // Starts the capture thread at once (state Starting). frameRate 0 means no
    // pacing; `selector` is AllMonitors, PrimaryMonitor or a monitorId.
    ScreenCapture(std::uint32_t frameRate, std::uint64_t selector, CaptureOptions options = {});
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    CaptureSnapshot snapshot() const;

  private:
    class Worker;
    std::unique_ptr<Worker> worker_;
};

// One monitor's latest picture and where it lies on the desktop.
struct ComposeSource {
    Rect bounds;
    FramePtr frame;
};

// Composes the monitors' pictures into one picture of `all` (their union),
// scaled by the largest factor ≤ 1 that keeps it within 5120 × 3200 and
// 16,777,216 pixels (nearest sample, each source read in desktop
// orientation). Areas no monitor covers are 0; a later source overwrites an
// earlier one. nullptr when the scaled size is not a valid frame.
std::shared_ptr<Frame> composeMonitors(std::span<const ComposeSource> sources, const Rect& all,
                                       FramePool& pool);

}  // namespace tarvolin::remote
