/*
 * Adapts the media layer's monitor enumeration to the MonitorEntry form the session controller
 * sends. Each call to enumerate queries the display again and converts every monitor, narrowing
 * DPI and orientation to the entry's field sizes. A failed enumeration is logged and yields an
 * empty list instead of an exception.
 */
#include "session/screen_monitors.h"

#include <algorithm>
#include <exception>

#include "base/debug_log.h"
#include "base/utf.h"
#include "media/monitors.h"

namespace tarvolin::remote::session {
namespace {

class ScreenMonitorSource final : public MonitorSource {
  public:
    // An empty display string is passed on to enumerateMonitors, which then uses $DISPLAY.
    explicit ScreenMonitorSource(std::string display) : display_(std::move(display)) {}

    std::vector<MonitorEntry> enumerate() override {
        std::vector<MonitorEntry> entries;
        MonitorInfoList monitors;
        // Any std::exception from enumeration ends in an empty list, so a caller cannot tell a
        // failure from a display with no monitors.
        try {
            monitors = enumerateMonitors(display_);
        } catch (const std::exception& error) {
            debugLog(error.what());
            return entries;
        }
        for (const MonitorInfo& m : monitors) {
            MonitorEntry e;
            e.id = m.monitorId;
            e.left = m.bounds.left;
            e.top = m.bounds.top;
            e.right = m.bounds.right;
            e.bottom = m.bounds.bottom;
            // DPI is clamped to 1..1024 before narrowing to 16 bits, so 0 becomes 1 and 4000
            // becomes 1024 instead of wrapping.
            e.dpiX = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(m.dpiX, 1, 1024));
            e.dpiY = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(m.dpiY, 1, 1024));
            // Only the low two bits are kept, so the orientation stays in 0..3; for example, 5
            // becomes 1.
            e.orientation = static_cast<std::uint8_t>(m.orientation & 3);
            e.primary = m.primary;
            // A name that does not convert is sent as "Monitor", like an empty one.
            e.name = utf16ToUtf8(m.name).value_or(std::string());
            entries.push_back(std::move(e));
        }
        return entries;
    }

  private:
    std::string display_;
};

}  // namespace

std::shared_ptr<MonitorSource> makeScreenMonitorSource(std::string display) {
    return std::make_shared<ScreenMonitorSource>(std::move(display));
}

}  // namespace tarvolin::remote::session
