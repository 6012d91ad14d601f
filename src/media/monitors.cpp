/*
 * Rectangle and monitor-list helpers with no state of their own. During enumeration each monitor
 * passes through addEnumeratedMonitor, which turns the device name into the id and drops reserved
 * or repeated ids. sortAndLimitMonitors then orders and truncates the list, and selectionBounds
 * and selectorMatches read the result by selector.
 */
#include "media/monitors.h"

#include <algorithm>

namespace tarvolin::remote {

// An empty side is ignored rather than stretching the result towards the origin: {0,0,0,0} with
// {10,10,20,20} gives {10,10,20,20}, not {0,0,20,20}, and two empties give the default Rect.
Rect unionRect(const Rect& a, const Rect& b) noexcept {
    if (a.empty()) {
        return b.empty() ? Rect{} : b;
    }
    if (b.empty()) {
        return a;
    }
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

bool intersects(const Rect& a, const Rect& b) noexcept {
    return !a.empty() && !b.empty() && a.left < b.right && b.left < a.right && a.top < b.bottom &&
           b.top < a.bottom;
}

// Each UTF-16 code unit is XORed in as a single 16-bit value and then multiplied, so the id
// depends on the code units and not on any byte encoding of the name.
std::uint64_t monitorIdOf(std::u16string_view deviceName) noexcept {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const char16_t unit : deviceName) {
        hash ^= static_cast<std::uint16_t>(unit);
        hash *= 0x100000001B3ull;
    }
    return hash;
}

void addEnumeratedMonitor(MonitorInfoList& list, std::u16string_view deviceName, MonitorInfo info) {
    info.monitorId = monitorIdOf(deviceName);
    // An id equal to a selector value could never be chosen on its own, since the selector would
    // mean all or primary monitors instead.
    if (info.monitorId == AllMonitors || info.monitorId == PrimaryMonitor) {
        return;
    }
    if (std::any_of(list.begin(), list.end(),
                    [&](const MonitorInfo& m) { return m.monitorId == info.monitorId; })) {
        return;
    }
    list.push_back(std::move(info));
}

void sortAndLimitMonitors(MonitorInfoList& list) {
    // Primary monitors sort ahead of the rest, so truncation to kMaxMonitors never drops a primary
    // entry while a non-primary one stays.
    std::stable_sort(list.begin(), list.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
        if (a.primary != b.primary) {
            return a.primary;
        }
        return a.monitorId < b.monitorId;
    });
    if (list.size() > kMaxMonitors) {
        list.resize(kMaxMonitors);
    }
}

bool selectorMatches(std::uint64_t selector, const MonitorInfo& monitor,
                     bool firstPrimary) noexcept {
    if (selector == AllMonitors) {
        return true;
    }
    if (selector == PrimaryMonitor) {
        return firstPrimary;
    }
    return monitor.monitorId == selector;
}

// For PrimaryMonitor the loop stops at the first primary entry in list order, which after
// sortAndLimitMonitors is the front.
Rect selectionBounds(const MonitorInfoList& list, std::uint64_t selector) noexcept {
    if (selector == AllMonitors) {
        Rect all;
        for (const MonitorInfo& m : list) {
            all = unionRect(all, m.bounds);
        }
        return all;
    }
    for (const MonitorInfo& m : list) {
        if (selector == PrimaryMonitor ? m.primary : m.monitorId == selector) {
            return m.bounds;
        }
    }
    return {};
}

}  // namespace tarvolin::remote
