// The Host's monitors as the session controller sends them in a MonitorList:
// the X display's monitors, each with its id, rectangle, DPI, orientation,
// primary flag and UTF-8 name. Used on the user-interface thread.
#pragma once

#include <memory>
#include <string>

#include "session/session_services.h"

namespace tarvolin::remote::session {

// Monitors of `display` (empty: $DISPLAY). Without a display the list is empty.
std::shared_ptr<MonitorSource> makeScreenMonitorSource(std::string display = {});

}  // namespace tarvolin::remote::session
