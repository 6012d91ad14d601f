// Owners for libdbus objects, shared by the platform's D-Bus clients (the
// systemd query and the login-session watcher). Single-threaded use.
#pragma once

#include <memory>

#include <dbus/dbus.h>

namespace tarvolin::remote::dbus {

struct ConnectionDeleter {
    void operator()(DBusConnection* connection) const noexcept {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
    }
};
struct MessageDeleter {
    void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
// A private connection: closed and released together.
using Connection = std::unique_ptr<DBusConnection, ConnectionDeleter>;
using Message = std::unique_ptr<DBusMessage, MessageDeleter>;

class Error final {
  public:
    Error() { dbus_error_init(&error_); }
    ~Error() { dbus_error_free(&error_); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    DBusError* get() noexcept { return &error_; }
    bool is(const char* name) const noexcept { return dbus_error_has_name(&error_, name); }

  private:
    DBusError error_;
};

}  // namespace tarvolin::remote::dbus
