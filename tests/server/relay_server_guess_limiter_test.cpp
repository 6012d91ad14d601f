// The windows that limit how fast session codes can be guessed.
#include <chrono>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "guess_limiter.h"

namespace tarvolin::remote::relay {
namespace {

using namespace std::chrono_literals;
using TimePoint = GuessLimiter::TimePoint;

// Drives GuessLimiter directly with explicit time points. recordFailure returns true only when a
// failure rotates a device's code, allowed says whether an address may try a device number at a
// given time, and prune drops windows that have ended. Device failures are counted per number
// across all addresses, address failures across all numbers, and addressKey shows which key a
// socket address is counted under. Every time is an offset from kStart, one day past the TimePoint
// epoch.
const TimePoint kStart{24h};

TEST(GuessLimiter, FifthDeviceFailureRotatesOnceAndLocksUntilTheWindowEnds) {
    GuessLimiter limiter;
    for (int i = 1; i <= 4; ++i) {
        // Four failures, each from a different address, stay under the device limit, and the
        // device stays open to other addresses.
        EXPECT_FALSE(limiter.recordFailure("a" + std::to_string(i), 7, true, kStart + i * 1s));
        EXPECT_TRUE(limiter.allowed("b", 7, kStart + i * 1s));
    }
    EXPECT_TRUE(limiter.recordFailure("a5", 7, true, kStart + 5s));
    EXPECT_FALSE(limiter.allowed("b", 7, kStart + 5s));
    EXPECT_TRUE(limiter.allowed("b", 8, kStart + 5s));  // other devices are not touched
    EXPECT_FALSE(limiter.recordFailure("a6", 7, true, kStart + 6s));  // rotates only once
    // The window began with the first failure, at one second.
    EXPECT_FALSE(limiter.allowed("b", 7, kStart + 600s));
    // The window runs from 1 s to 601 s, so 600 s is still inside it and 601 s is the first free
    // moment.
    EXPECT_TRUE(limiter.allowed("b", 7, kStart + 601s));
    // A new window begins with the next failure.
    EXPECT_FALSE(limiter.recordFailure("a", 7, true, kStart + 602s));
    EXPECT_TRUE(limiter.allowed("b", 7, kStart + 602s));
}

TEST(GuessLimiter, FailuresSpreadOverMoreThanTheWindowNeverLock) {
    GuessLimiter limiter;
    for (int i = 0; i < 20; ++i) {
        // Failures 200 s apart put at most three into a window that starts at a failure (0, 200
        // and 400 s; the one at 600 s opens the next window), never the five that lock.
        EXPECT_FALSE(limiter.recordFailure("a" + std::to_string(i), 7, true, kStart + i * 200s));
        EXPECT_TRUE(limiter.allowed("z", 7, kStart + i * 200s));
    }
}

TEST(GuessLimiter, AddressLimitCountsEveryDeviceAndUnknownNumbersAreNotTracked) {
    GuessLimiter limiter;
    for (std::uint32_t i = 0; i < 20; ++i) {
        EXPECT_TRUE(limiter.allowed("a", 100 + i, kStart));
        // false marks the number as unknown, so the address is charged but no device entry is
        // made; trackedDevices then reports zero.
        limiter.recordFailure("a", 100 + i, false, kStart);
    }
    EXPECT_EQ(limiter.trackedDevices(), 0u);
    // Twenty failures in the minute from kStart lock address "a" for every number until 60 s,
    // while other addresses are not affected.
    EXPECT_FALSE(limiter.allowed("a", 999, kStart + 59s));
    EXPECT_TRUE(limiter.allowed("b", 999, kStart + 59s));
    EXPECT_TRUE(limiter.allowed("a", 999, kStart + 60s));
}

TEST(GuessLimiter, PruningForgetsEndedWindowsAndAFullTableRefusesNewAddresses) {
    // With room for only two addresses, a third is refused while both entries still hold live
    // windows.
    GuessLimiter limiter({.maxAddresses = 2});
    limiter.recordFailure("a", 1, true, kStart);
    limiter.recordFailure("b", 1, true, kStart + 30s);
    EXPECT_FALSE(limiter.allowed("c", 2, kStart + 40s));
    EXPECT_TRUE(limiter.allowed("a", 2, kStart + 40s));
    // "a"'s minute is over: its place is free again.
    EXPECT_TRUE(limiter.allowed("c", 2, kStart + 61s));
    // By 700 s both device windows, begun at 0 s and 30 s, have ended, so nothing remains tracked.
    limiter.prune(kStart + 700s);
    EXPECT_EQ(limiter.trackedAddresses(), 0u);
    EXPECT_EQ(limiter.trackedDevices(), 0u);
}

TEST(GuessLimiter, IPv6ClientsAreCountedPerSixtyFourBitPrefix) {
    struct Case {
        const char* address;
        std::string key;
    };
    const Case cases[] = {
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"192.0.2.7", "192.0.2.7"},
    };
    for (const Case& c : cases) {
        sockaddr_storage s{};
        // A colon selects IPv6. The storage is zeroed first, so every field not set here is zero;
        // the mapped case shows an IPv4-mapped address keyed as plain IPv4.
        if (std::string(c.address).find(':') != std::string::npos) {
            auto& a = reinterpret_cast<sockaddr_in6&>(s);
            a.sin6_family = AF_INET6;
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &a.sin6_addr), 1);
        } else {
            auto& a = reinterpret_cast<sockaddr_in&>(s);
            a.sin_family = AF_INET;
            ASSERT_EQ(::inet_pton(AF_INET, c.address, &a.sin_addr), 1);
        }
        EXPECT_EQ(addressKey(s), c.key) << c.address;
    }
}

}  // namespace
}  // namespace tarvolin::remote::relay
