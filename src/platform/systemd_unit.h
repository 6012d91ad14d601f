// The state of one systemd unit, read from the service manager on a message bus
// (the system bus in production). Each query opens its own private connection,
// bounded as a whole by a short time-out, and closes it again, so it can be
// called from the user-interface thread without holding it up for long.
//
// Free functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarvolin::remote {

enum class SystemdUnitState {
    Unreadable,  // no bus, no service manager, no answer in time, or an unexpected answer
    NotFound,    // the service manager knows no such unit
    Inactive,    // known, but its active state is not "active"
    Active,      // active state "active"
};

// The system bus: DBUS_SYSTEM_BUS_ADDRESS when set (as every D-Bus client
// honours it), else the standard socket.
std::string systemBusAddress();

// Asks org.freedesktop.systemd1 on the bus at `busAddress` for `unitName`
// (for example "x.service"): LoadUnit, then the unit's LoadState and
// ActiveState. The whole exchange ends within `timeout`. Never throws.
SystemdUnitState querySystemdUnit(const std::string& busAddress, std::string_view unitName,
                                  std::chrono::milliseconds timeout) noexcept;

}  // namespace tarvolin::remote
