/*
 * Failed session-code requests are counted in fixed windows, one table keyed by address and one by
 * device number. allowed only reads the tables, except that a new address arriving at a full
 * address table triggers a prune. recordFailure starts or extends windows and reports the failure
 * that reaches the device limit. prune removes windows that have ended from both tables.
 */
#include "guess_limiter.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tarvolin::remote::relay {

bool GuessLimiter::allowed(const std::string& address, std::uint32_t device, TimePoint now) {
    if (const auto a = addresses_.find(address); a != addresses_.end()) {
        // A window that has ended no longer refuses anything, whatever its count; its entry stays
        // until a prune or the next failure resets it.
        if (current(a->second, limits_.addressWindow, now) &&
            a->second.failures >= limits_.addressFailures) {
            return false;
        }
    } else if (addresses_.size() >= limits_.maxAddresses) {
        prune(now);
        if (addresses_.size() >= limits_.maxAddresses) {
            return false;
        }
    }
    if (const auto d = devices_.find(device); d != devices_.end()) {
        if (current(d->second, limits_.deviceWindow, now) &&
            d->second.failures >= limits_.deviceFailures) {
            return false;
        }
    }
    return true;
}

bool GuessLimiter::recordFailure(const std::string& address, std::uint32_t device, bool deviceKnown,
                                 TimePoint now) {
    // A window restarts at now when it is empty or has ended. With the 600 s device window,
    // failures at 0 s and 100 s count 1 and 2, and a failure at 650 s restarts the count at 1.
    const auto count = [now](Window& w, std::chrono::seconds length) {
        if (w.failures == 0 || !current(w, length, now)) {
            w = Window{now, 0};
        }
        return ++w.failures;
    };
    // While the table is full, failures from new addresses are not counted, though the device
    // count below still runs.
    if (addresses_.size() < limits_.maxAddresses || addresses_.contains(address)) {
        count(addresses_[address], limits_.addressWindow);
    }
    // Only a registered device has a code to guess; counting numbers that no
    // Host holds would let anyone fill this table.
    if (!deviceKnown && !devices_.contains(device)) {
        return false;
    }
    // The test is == and not >=, so only the failure that reaches the limit returns true (the
    // fifth by default), and the code is rotated once per window.
    return count(devices_[device], limits_.deviceWindow) == limits_.deviceFailures;
}

void GuessLimiter::prune(TimePoint now) {
    std::erase_if(addresses_,
                  [&](const auto& e) { return !current(e.second, limits_.addressWindow, now); });
    std::erase_if(devices_,
                  [&](const auto& e) { return !current(e.second, limits_.deviceWindow, now); });
}

std::string addressKey(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return text;
    }
    if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        // The last four bytes of an IPv4-mapped address hold the IPv4 address, so such a client
        // shares a key with its plain IPv4 form.
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            in_addr v4{};
            std::memcpy(&v4, a.sin6_addr.s6_addr + 12, 4);
            ::inet_ntop(AF_INET, &v4, text, sizeof text);
            return text;
        }
        // The low 64 bits are zeroed, so 2001:db8:1:2::5 and 2001:db8:1:2::9 both become
        // "2001:db8:1:2::/64".
        in6_addr prefix = a.sin6_addr;
        std::memset(prefix.s6_addr + 8, 0, 8);
        ::inet_ntop(AF_INET6, &prefix, text, sizeof text);
        return std::string(text) + "/64";
    }
    // Every other address family shares this one key and is counted together.
    return "unknown";
}

}  // namespace tarvolin::remote::relay
