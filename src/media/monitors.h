// The monitor list of the local desktop, the monitor id and the selectors that
// choose what a capture takes. `enumerateMonitors` may be called on any
// thread; it opens its own display connection for the call. Everything else
// here is plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvolin::remote {

// A rectangle in virtual-desktop pixels; right and bottom are exclusive.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;

    std::int64_t width() const noexcept { return std::int64_t{right} - left; }
    std::int64_t height() const noexcept { return std::int64_t{bottom} - top; }
    bool empty() const noexcept { return right <= left || bottom <= top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The smallest rectangle holding both; an empty one counts as nothing.
Rect unionRect(const Rect& a, const Rect& b) noexcept;
bool intersects(const Rect& a, const Rect& b) noexcept;

struct MonitorInfo {
    // FNV-1a over the UTF-16 code units of the monitor's device name (its
    // XRandR monitor name); stable while the name stays.
    std::uint64_t monitorId = 0;
    // The XRandR monitor's name atom; valid until the display layout changes.
    std::uint32_t handle = 0;
    Rect bounds;
    // Display name for menus: the first output's name, else the monitor name.
    std::u16string name;
    std::uint32_t dpiX = 96;
    std::uint32_t dpiY = 96;
    // 0..3 quarter turns of the monitor's CRTC (0 when it has none).
    std::uint32_t orientation = 0;
    bool primary = false;

    friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

using MonitorInfoList = std::vector<MonitorInfo>;

// Monitor selectors: every listed monitor composed, or the first primary one.
// Any other value names a monitorId.
inline constexpr std::uint64_t AllMonitors = 0xFFFF'FFFF'FFFF'FFFFull;
inline constexpr std::uint64_t PrimaryMonitor = 0;

inline constexpr std::size_t kMaxMonitors = 16;

std::uint64_t monitorIdOf(std::u16string_view deviceName) noexcept;

// Adds a monitor found during enumeration under its device name: computes its
// id and leaves it out when the id is reserved for a selector or already listed.
void addEnumeratedMonitor(MonitorInfoList& list, std::u16string_view deviceName, MonitorInfo info);
// Primary first, then ascending id; at most 16 entries.
void sortAndLimitMonitors(MonitorInfoList& list);

// The monitors of the display (empty name: $DISPLAY), sorted and limited as
// above; empty when the display cannot be opened or lacks XRandR 1.5.
MonitorInfoList enumerateMonitors(const std::string& display = {});

// The union of all bounds for AllMonitors, the first primary monitor's bounds
// for PrimaryMonitor, else the bounds of the monitor with that id; an empty
// rectangle when nothing matches.
Rect selectionBounds(const MonitorInfoList& list, std::uint64_t selector) noexcept;

// Whether the selector takes this monitor (PrimaryMonitor: the first primary
// entry of the list, which the caller passes as `firstPrimary`).
bool selectorMatches(std::uint64_t selector, const MonitorInfo& monitor,
                     bool firstPrimary) noexcept;

}  // namespace tarvolin::remote
