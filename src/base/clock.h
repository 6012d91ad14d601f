// The monotonic clock that time-dependent behaviour reads (heartbeat and
// handshake deadlines, code expiry, transfer time-outs, frame pacing). Production
// code takes a `MonotonicClock&` and gets `steadyClock()`; tests pass a
// `ManualClock` and move time by hand instead of sleeping.
//
// The clock must outlive every object that holds a reference to it. Both clocks
// may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace tarvolin::remote {

class MonotonicClock {
  public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~MonotonicClock() = default;
    virtual TimePoint now() const noexcept = 0;
};

// The real clock (std::chrono::steady_clock).
class SteadyClock final : public MonotonicClock {
  public:
    TimePoint now() const noexcept override { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock.
MonotonicClock& steadyClock() noexcept;

// A clock that moves only when told. It starts at `start` (by default an
// arbitrary, fixed point well after the epoch, so that subtracting the longest
// time-outs never goes below zero).
class ManualClock final : public MonotonicClock {
  public:
    explicit ManualClock(TimePoint start = TimePoint{std::chrono::hours(24)}) noexcept
        : ticks_(start.time_since_epoch().count()) {}

    TimePoint now() const noexcept override {
        return TimePoint{Duration{ticks_.load(std::memory_order_acquire)}};
    }
    void advance(Duration by) noexcept { ticks_.fetch_add(by.count(), std::memory_order_acq_rel); }
    void set(TimePoint to) noexcept {
        ticks_.store(to.time_since_epoch().count(), std::memory_order_release);
    }

  private:
    std::atomic<Duration::rep> ticks_;
};

}  // namespace tarvolin::remote
