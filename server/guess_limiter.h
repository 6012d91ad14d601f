// Limits how fast session codes can be guessed. A code is only eight digits, so
// failed requests are counted per device number (5 in a fixed 10-minute window
// that starts with the first failure) and per client address (20 a minute).
// Once a device reaches its limit, its code is rotated by the caller and every
// further request for it is refused until its window ends; an address over its
// limit is refused until its minute ends. IPv6 clients are counted per /64,
// since one machine usually holds a whole /64.
//
// Owned by the server's event loop and used on its thread only. Times come from
// the caller, so tests move them by hand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <sys/socket.h>

#include "base/clock.h"

namespace tarvolin::remote::relay {

struct GuessLimits {
    int deviceFailures = 5;
    std::chrono::seconds deviceWindow{600};
    int addressFailures = 20;
    std::chrono::seconds addressWindow{60};
    // Addresses tracked at once; beyond it, requests from new addresses are
    // refused until old windows end, so memory stays bounded.
    std::size_t maxAddresses = 65'536;
};

class GuessLimiter final {
  public:
    using TimePoint = MonotonicClock::TimePoint;

    explicit GuessLimiter(GuessLimits limits = {}) : limits_(limits) {}

    // Whether a request from `address` for `device` may be checked at all.
    bool allowed(const std::string& address, std::uint32_t device, TimePoint now);
    // Records a failed request. Returns true when this failure brought the
    // device to its limit: the caller rotates the device's code.
    bool recordFailure(const std::string& address, std::uint32_t device, bool deviceKnown,
                       TimePoint now);
    // Drops windows that have ended.
    void prune(TimePoint now);

    std::size_t trackedAddresses() const noexcept { return addresses_.size(); }
    std::size_t trackedDevices() const noexcept { return devices_.size(); }

  private:
    struct Window {
        TimePoint start;
        int failures = 0;
    };
    static bool current(const Window& w, std::chrono::seconds length, TimePoint now) {
        return now - w.start < length;
    }

    GuessLimits limits_;
    std::unordered_map<std::string, Window> addresses_;
    std::unordered_map<std::uint32_t, Window> devices_;
};

// The key an address is counted under: the IPv4 address, or the first 64 bits
// of an IPv6 address (an IPv4-mapped IPv6 address counts as its IPv4 address).
std::string addressKey(const sockaddr_storage& address);

}  // namespace tarvolin::remote::relay
