/*
 * Reads one systemd unit's state over a private D-Bus connection. All method calls go through one
 * Caller, which spends a single deadline fixed at the start of the query. The sequence is Hello to
 * register on the bus, then Manager.LoadUnit to get the unit's object path, then Properties.Get
 * for LoadState and, only if the unit exists, ActiveState. Every error, unexpected reply shape or
 * exception collapses into Unreadable, except the two ways the manager can report a missing unit,
 * which become NotFound.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <dbus/dbus.h>

#include "platform/dbus_handles.h"
#include "platform/systemd_unit.h"

namespace tarvolin::remote {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
// The error name the manager returns when LoadUnit cannot name a unit; it is the only call error
// mapped to NotFound.
constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";

using dbus::Connection;
using dbus::Error;
using dbus::Message;

// One method call on a connection, all calls sharing one deadline.
class Caller final {
  public:
    Caller(DBusConnection* connection, std::chrono::steady_clock::time_point deadline)
        : connection_(connection), deadline_(deadline) {}

    // The reply, or nullptr with `error` set (a time-out is DBUS_ERROR_NO_REPLY).
    Message call(DBusMessage* request, Error& error) {
        // The time left is truncated to whole milliseconds, so with 0.9 ms remaining it becomes 0
        // and the call is refused as a time-out rather than handed a zero timeout.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        // A null request, as when building the message ran out of memory, is reported through the
        // same time-out error so callers need just one failure path.
        if (request == nullptr || left.count() <= 0) {
            dbus_set_error_const(error.get(), DBUS_ERROR_NO_REPLY, "time-out");
            return nullptr;
        }
        return Message(dbus_connection_send_with_reply_and_block(
            connection_, request, static_cast<int>(left.count()), error.get()));
    }

    // A string property of a unit object.
    std::optional<std::string> unitProperty(const char* path, const char* name) {
        // Properties.Get takes the interface name and the property name, and its reply is a single
        // variant.
        Message request(
            dbus_message_new_method_call(kSystemd, path, "org.freedesktop.DBus.Properties", "Get"));
        const char* interface = "org.freedesktop.systemd1.Unit";
        if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &interface,
                                                  DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
            return std::nullopt;
        }
        Error error;
        const Message reply = call(request.get(), error);
        DBusMessageIter top;
        DBusMessageIter variant;
        // A missing reply, an empty reply or a first argument that is not a variant all count as
        // unreadable.
        if (!reply || !dbus_message_iter_init(reply.get(), &top) ||
            dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_VARIANT) {
            return std::nullopt;
        }
        dbus_message_iter_recurse(&top, &variant);
        // LoadState and ActiveState are both strings inside the variant; any other type inside is
        // rejected.
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRING) {
            return std::nullopt;
        }
        const char* value = nullptr;
        dbus_message_iter_get_basic(&variant, &value);
        // The string points into the reply message, so it is copied before the reply is released
        // at the end of this scope.
        return std::string(value);
    }

  private:
    DBusConnection* connection_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

std::string systemBusAddress() {
    // An empty variable is treated as unset.
    if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        address != nullptr && address[0] != '\0') {
        return address;
    }
    return "unix:path=/run/dbus/system_bus_socket";
}

SystemdUnitState querySystemdUnit(const std::string& busAddress, std::string_view unitName,
                                  std::chrono::milliseconds timeout) noexcept {
    try {
        // The deadline is fixed once here, so each later call gets only what the earlier calls
        // left of `timeout`.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        Error error;
        const Connection connection(dbus_connection_open_private(busAddress.c_str(), error.get()));
        if (!connection) {
            return SystemdUnitState::Unreadable;
        }
        Caller caller(connection.get(), deadline);

        // A bus accepts nothing before Hello; dbus_bus_register would wait for
        // it without our deadline.
        const Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                         DBUS_INTERFACE_DBUS, "Hello"));
        // Without a reply to Hello the bus accepts no other call, so the query cannot go on.
        if (!caller.call(hello.get(), error)) {
            return SystemdUnitState::Unreadable;
        }

        // LoadUnit also finds units the manager has not loaded (an installed
        // service that is not running); a missing one comes back "not-found".
        Message load(dbus_message_new_method_call(kSystemd, "/org/freedesktop/systemd1",
                                                  "org.freedesktop.systemd1.Manager", "LoadUnit"));
        // The string_view need not end in a NUL, so it is copied to get a C string for the message
        // arguments.
        const std::string name(unitName);
        const char* nameText = name.c_str();
        if (!load ||
            !dbus_message_append_args(load.get(), DBUS_TYPE_STRING, &nameText, DBUS_TYPE_INVALID)) {
            return SystemdUnitState::Unreadable;
        }
        const Message unit = caller.call(load.get(), error);
        if (!unit) {
            // A call failure other than NoSuchUnit, including running out of time, stays
            // Unreadable.
            return error.is(kNoSuchUnit) ? SystemdUnitState::NotFound
                                         : SystemdUnitState::Unreadable;
        }
        const char* path = nullptr;
        Error argumentError;
        if (!dbus_message_get_args(unit.get(), argumentError.get(), DBUS_TYPE_OBJECT_PATH, &path,
                                   DBUS_TYPE_INVALID)) {
            return SystemdUnitState::Unreadable;
        }
        // The object path also points into the LoadUnit reply; the copy keeps it independent of
        // that message.
        const std::string unitPath(path);

        const auto loadState = caller.unitProperty(unitPath.c_str(), "LoadState");
        if (!loadState) {
            return SystemdUnitState::Unreadable;
        }
        // LoadUnit can succeed for a unit that does not exist; this LoadState is the second way a
        // missing unit shows up.
        if (*loadState == "not-found") {
            return SystemdUnitState::NotFound;
        }
        const auto activeState = caller.unitProperty(unitPath.c_str(), "ActiveState");
        if (!activeState) {
            return SystemdUnitState::Unreadable;
        }
        // Any other active state, such as "activating" or "failed", is reported as Inactive.
        return *activeState == "active" ? SystemdUnitState::Active : SystemdUnitState::Inactive;
    } catch (...) {
        return SystemdUnitState::Unreadable;
    }
}

}  // namespace tarvolin::remote
