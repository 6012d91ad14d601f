#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "platform/dbus_handles.h"
#include "platform/local_session.h"
#include "platform/systemd_unit.h"

namespace tarvolin::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest any one call on the watcher may hold up the user-interface thread.
constexpr auto kCallTimeout = 250ms;
// Bounds one poll of the bus: a burst larger than this waits for the next poll.
constexpr int kMaxReadRounds = 64;

constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

using dbus::Connection;
using dbus::Error;
using dbus::Message;

// A blocking method call that ends by `deadline` at the latest; nullptr on an
// error reply, a time-out or a lost connection.
Message callBy(DBusConnection* connection, DBusMessage* request, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (request == nullptr || left.count() <= 0) {
        return nullptr;
    }
    Error error;
    return Message(dbus_connection_send_with_reply_and_block(
        connection, request, static_cast<int>(left.count()), error.get()));
}

// The session's two flags, as far as one message tells them.
struct SessionFlags {
    std::optional<bool> active;
    std::optional<bool> locked;
};

// Reads Active and LockedHint out of an a{sv} property array; other properties
// and values of another type are passed over.
void readFlags(DBusMessageIter* array, SessionFlags& flags) {
    if (dbus_message_iter_get_arg_type(array) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(array) != DBUS_TYPE_DICT_ENTRY) {
        return;
    }
    DBusMessageIter entry;
    dbus_message_iter_recurse(array, &entry);
    for (; dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&entry)) {
        DBusMessageIter field;
        dbus_message_iter_recurse(&entry, &field);
        if (dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_STRING) {
            continue;
        }
        const char* name = nullptr;
        dbus_message_iter_get_basic(&field, &name);
        DBusMessageIter variant;
        if (!dbus_message_iter_next(&field) ||
            dbus_message_iter_get_arg_type(&field) != DBUS_TYPE_VARIANT) {
            continue;
        }
        dbus_message_iter_recurse(&field, &variant);
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_BOOLEAN) {
            continue;
        }
        dbus_bool_t value = FALSE;
        dbus_message_iter_get_basic(&variant, &value);
        const std::string key(name);
        if (key == "Active") {
            flags.active = value != FALSE;
        } else if (key == "LockedHint") {
            flags.locked = value != FALSE;
        }
    }
}

// The MIT-SCREEN-SAVER state of one X display, on a connection made on first
// use and made again after it breaks.
class ScreenSaverProbe final {
  public:
    explicit ScreenSaverProbe(std::string display) : display_(std::move(display)) {}
    ~ScreenSaverProbe() { disconnect(); }
    ScreenSaverProbe(const ScreenSaverProbe&) = delete;
    ScreenSaverProbe& operator=(const ScreenSaverProbe&) = delete;

    // True while the screen saver is not on: off, or disabled altogether. False
    // when there is no display, no screen-saver extension or no answer in time.
    bool saverInactive(Clock::time_point deadline) {
        if (connection_ == nullptr && !connect()) {
            return false;
        }
        const auto cookie = xcb_screensaver_query_info(connection_, root_);
        xcb_flush(connection_);
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        while (xcb_poll_for_reply(connection_, cookie.sequence, &reply, &error) == 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (xcb_connection_has_error(connection_) != 0 || left.count() <= 0) {
                xcb_discard_reply(connection_, cookie.sequence);
                dropIfBroken();
                return false;
            }
            pollfd descriptor{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&descriptor, 1, static_cast<int>(left.count()));
        }
        std::free(error);
        if (reply == nullptr) {
            dropIfBroken();
            return false;
        }
        const auto state = static_cast<xcb_screensaver_query_info_reply_t*>(reply)->state;
        std::free(reply);
        return state == XCB_SCREENSAVER_STATE_OFF || state == XCB_SCREENSAVER_STATE_DISABLED;
    }

  private:
    bool connect() {
        int screenNumber = 0;
        connection_ = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screenNumber);
        if (xcb_connection_has_error(connection_) != 0) {
            disconnect();
            return false;
        }
        const xcb_query_extension_reply_t* extension =
            xcb_get_extension_data(connection_, &xcb_screensaver_id);
        auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
        for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
            xcb_screen_next(&screens);
        }
        if (extension == nullptr || extension->present == 0 || screens.rem <= 0) {
            disconnect();
            return false;
        }
        root_ = screens.data->root;
        return true;
    }
    void dropIfBroken() {
        if (connection_ != nullptr && xcb_connection_has_error(connection_) != 0) {
            disconnect();
        }
    }
    void disconnect() {
        if (connection_ != nullptr) {
            xcb_disconnect(connection_);
            connection_ = nullptr;
        }
    }

    std::string display_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
};

class LinuxLocalSessionWatcher final : public LocalSessionWatcher {
  public:
    LinuxLocalSessionWatcher(const std::string& busAddress, pid_t pid, std::string display)
        : screenSaver_(std::move(display)) {
        try {
            registerWithLogind(busAddress.empty() ? systemBusAddress() : busAddress,
                               pid == 0 ? ::getpid() : pid);
        } catch (...) {
            connection_.reset();
        }
    }

    bool registered() const override { return registered_; }

    bool inputDesktopAvailable() override {
        const auto deadline = Clock::now() + kCallTimeout;
        pump();
        if (connection_ == nullptr) {
            // Without logind (or after losing the bus) only the screen saver
            // tells whether someone could be using the desktop.
            return screenSaver_.saverInactive(deadline);
        }
        return available();
    }

    std::vector<LocalSessionEvent> takeEvents() override {
        pump();
        return std::exchange(events_, {});
    }

  private:
    void registerWithLogind(const std::string& address, pid_t pid) {
        const auto deadline = Clock::now() + kCallTimeout;
        Error error;
        Connection connection(dbus_connection_open_private(address.c_str(), error.get()));
        if (!connection) {
            return;
        }
        DBusConnection* bus = connection.get();

        // A bus accepts nothing before Hello; dbus_bus_register would wait for
        // it without our deadline.
        const Message hello(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                         DBUS_INTERFACE_DBUS, "Hello"));
        if (!callBy(bus, hello.get(), deadline)) {
            return;
        }

        // Signals are taken only from the connection that owns the logind name:
        // anyone on the bus may address a signal to us directly.
        Message ownerCall(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                       DBUS_INTERFACE_DBUS, "GetNameOwner"));
        const char* name = kLogin1;
        if (!ownerCall || !dbus_message_append_args(ownerCall.get(), DBUS_TYPE_STRING, &name,
                                                    DBUS_TYPE_INVALID)) {
            return;
        }
        const Message ownerReply = callBy(bus, ownerCall.get(), deadline);
        const char* owner = nullptr;
        if (!ownerReply || !dbus_message_get_args(ownerReply.get(), nullptr, DBUS_TYPE_STRING,
                                                  &owner, DBUS_TYPE_INVALID)) {
            return;
        }
        std::string ownerName(owner);

        Message sessionCall(dbus_message_new_method_call(kLogin1, kManagerPath, kManagerInterface,
                                                         "GetSessionByPID"));
        const dbus_uint32_t processId = static_cast<dbus_uint32_t>(pid);
        if (!sessionCall || !dbus_message_append_args(sessionCall.get(), DBUS_TYPE_UINT32,
                                                      &processId, DBUS_TYPE_INVALID)) {
            return;
        }
        const Message sessionReply = callBy(bus, sessionCall.get(), deadline);
        const char* path = nullptr;
        if (!sessionReply ||
            !dbus_message_get_args(sessionReply.get(), nullptr, DBUS_TYPE_OBJECT_PATH, &path,
                                   DBUS_TYPE_INVALID)) {
            return;
        }
        std::string sessionPath(path);

        // Subscribe before reading the state, so that no change falls between
        // the two. Object paths hold only [A-Za-z0-9_/], so the rule needs no
        // escaping.
        const std::string rule =
            std::string("type='signal',sender='") + kLogin1 + "',path='" + sessionPath + "'";
        Message matchCall(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                       DBUS_INTERFACE_DBUS, "AddMatch"));
        const char* ruleText = rule.c_str();
        if (!matchCall ||
            !dbus_message_append_args(matchCall.get(), DBUS_TYPE_STRING, &ruleText,
                                      DBUS_TYPE_INVALID) ||
            !callBy(bus, matchCall.get(), deadline)) {
            return;
        }

        Message getAll(dbus_message_new_method_call(kLogin1, sessionPath.c_str(),
                                                    kPropertiesInterface, "GetAll"));
        const char* interface = kSessionInterface;
        if (!getAll || !dbus_message_append_args(getAll.get(), DBUS_TYPE_STRING, &interface,
                                                 DBUS_TYPE_INVALID)) {
            return;
        }
        const Message properties = callBy(bus, getAll.get(), deadline);
        DBusMessageIter top;
        if (!properties || !dbus_message_iter_init(properties.get(), &top)) {
            return;
        }
        SessionFlags flags;
        readFlags(&top, flags);
        if (!flags.active || !flags.locked) {
            return;
        }

        active_ = *flags.active;
        locked_ = *flags.locked;
        owner_ = std::move(ownerName);
        sessionPath_ = std::move(sessionPath);
        connection_ = std::move(connection);
        registered_ = true;
    }

    bool available() const noexcept { return active_ && !locked_; }

    // Reads whatever the bus has sent without waiting and applies it in order.
    void pump() {
        if (connection_ == nullptr) {
            return;
        }
        for (int round = 0; round < kMaxReadRounds; ++round) {
            if (!dbus_connection_read_write(connection_.get(), 0)) {
                // The bus went away: nothing more will be heard of the session,
                // so its last known state no longer counts.
                connection_.reset();
                return;
            }
            bool any = false;
            while (DBusMessage* raw = dbus_connection_pop_message(connection_.get())) {
                const Message message(raw);
                any = true;
                handle(message.get());
            }
            if (!any) {
                return;
            }
        }
    }

    void handle(DBusMessage* message) {
        const char* sender = dbus_message_get_sender(message);
        const char* path = dbus_message_get_path(message);
        if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL || sender == nullptr ||
            path == nullptr || owner_ != sender || sessionPath_ != path) {
            return;
        }
        if (dbus_message_is_signal(message, kSessionInterface, "Lock")) {
            apply({.active = std::nullopt, .locked = true});
        } else if (dbus_message_is_signal(message, kSessionInterface, "Unlock")) {
            apply({.active = std::nullopt, .locked = false});
        } else if (dbus_message_is_signal(message, kPropertiesInterface, "PropertiesChanged")) {
            DBusMessageIter argument;
            if (!dbus_message_iter_init(message, &argument) ||
                dbus_message_iter_get_arg_type(&argument) != DBUS_TYPE_STRING) {
                return;
            }
            const char* interface = nullptr;
            dbus_message_iter_get_basic(&argument, &interface);
            if (std::string(interface) != kSessionInterface || !dbus_message_iter_next(&argument)) {
                return;
            }
            SessionFlags flags;
            readFlags(&argument, flags);
            apply(flags);
        }
    }

    // One event per change of availability: a lock reported both by the Lock
    // signal and by LockedHint, or Active and LockedHint changing in one
    // message, is one change.
    void apply(const SessionFlags& flags) {
        const bool before = available();
        active_ = flags.active.value_or(active_);
        locked_ = flags.locked.value_or(locked_);
        const bool after = available();
        if (before != after) {
            events_.push_back(after ? LocalSessionEvent::Unlocked : LocalSessionEvent::Locked);
        }
    }

    ScreenSaverProbe screenSaver_;
    Connection connection_;
    bool registered_ = false;
    std::string owner_;
    std::string sessionPath_;
    bool active_ = false;
    bool locked_ = false;
    std::vector<LocalSessionEvent> events_;
};

}  // namespace

std::unique_ptr<LocalSessionWatcher> createLocalSessionWatcher(const std::string& busAddress,
                                                               pid_t pid,
                                                               const std::string& display) {
    return std::make_unique<LinuxLocalSessionWatcher>(busAddress, pid, display);
}

}  // namespace tarvolin::remote
