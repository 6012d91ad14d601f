// The installed Host's service state, read from a fake service manager on a
// private message bus.
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dbus/dbus.h>

#include <gtest/gtest.h>

#include "device/installation.h"
#include "support/dbus_daemon.h"
#include "support/require_tool.h"
#include "support/temp_dir.h"

namespace tarvolin::remote::device {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnitPath = "/org/freedesktop/systemd1/unit/TarvolinRemoteHost_2eservice";

struct UnitBehaviour {
    enum Kind { Answer, NoSuchUnit, Silent, WrongType } kind = Answer;
    std::string loadState = "loaded";
    std::string activeState = "active";
};

// org.freedesktop.systemd1 with one unit, answering LoadUnit and the unit's
// properties on its own thread as `set` last said.
class FakeSystemd final {
  public:
    // Opens its own private connection, registers it and takes the well-known name. DO_NOT_QUEUE
    // makes the request fail outright when the name is already owned, instead of waiting in line.
    // The serving thread starts only after the name is held, so no query can reach the bus while
    // the name has no owner.
    explicit FakeSystemd(const std::string& address) {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(address.c_str(), &error);
        if (connection_ == nullptr || !dbus_bus_register(connection_, &error) ||
            dbus_bus_request_name(connection_, "org.freedesktop.systemd1",
                                  DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                  &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
            // A request that returns a reply other than primary owner can leave the error unset,
            // so the message falls back to fixed text instead of reading a null pointer.
            const std::string message = error.message != nullptr ? error.message : "no name";
            dbus_error_free(&error);
            throw std::runtime_error("fake systemd: " + message);
        }
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // The serving thread uses connection_ until it sees the stop request, so it is stopped and
    // joined before the connection is closed and released. The 10 ms read_write wait bounds how
    // long the join can take.
    ~FakeSystemd() {
        thread_.request_stop();
        thread_.join();
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    // The new behaviour applies from the next message answered, because answer copies behaviour_
    // under the lock at the start of each message.
    void set(UnitBehaviour behaviour) {
        std::lock_guard lock(mutex_);
        behaviour_ = std::move(behaviour);
    }
    // Returns a copy, so the caller can iterate while the serving thread keeps appending.
    std::vector<std::string> askedUnits() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    // Polls with a 10 ms timeout so a stop request is noticed quickly. Every queued message is
    // drained and answered before the next poll.
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            dbus_connection_read_write(connection_, 10);
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                answer(message);
                dbus_message_unref(message);
            }
        }
    }

    // The behaviour is read once, under the lock, so a concurrent set cannot mix two behaviours
    // within one reply.
    void answer(DBusMessage* call) {
        UnitBehaviour behaviour;
        {
            std::lock_guard lock(mutex_);
            behaviour = behaviour_;
        }
        DBusMessage* reply = nullptr;
        const char* first = nullptr;
        const char* second = nullptr;
        // A LoadUnit call with one string argument. The unit name is recorded before the behaviour
        // is applied, so Silent and NoSuchUnit calls also show up in askedUnits.
        if (dbus_message_is_method_call(call, "org.freedesktop.systemd1.Manager", "LoadUnit") &&
            dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &first, DBUS_TYPE_INVALID)) {
            {
                std::lock_guard lock(mutex_);
                asked_.emplace_back(first);
            }
            // Silent sends nothing, so the caller can only end the call by its own timeout.
            if (behaviour.kind == UnitBehaviour::Silent) {
                return;
            }
            if (behaviour.kind == UnitBehaviour::NoSuchUnit) {
                reply = dbus_message_new_error(call, "org.freedesktop.systemd1.NoSuchUnit",
                                               "Unit not found.");
            } else {
                reply = dbus_message_new_method_return(call);
                const char* path = kUnitPath;
                dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
            }
        } else if (dbus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get") &&
                   std::string(dbus_message_get_path(call)) == kUnitPath &&
                   dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &first, DBUS_TYPE_STRING,
                                         &second, DBUS_TYPE_INVALID) &&
                   std::string(first) == "org.freedesktop.systemd1.Unit") {
            // Any property name other than LoadState is answered with activeState.
            const std::string& value =
                std::string(second) == "LoadState" ? behaviour.loadState : behaviour.activeState;
            reply = dbus_message_new_method_return(call);
            DBusMessageIter top;
            DBusMessageIter variant;
            dbus_message_iter_init_append(reply, &top);
            // WrongType puts an int32 inside the variant, so a reader that expects a string must
            // reject the reply.
            if (behaviour.kind == UnitBehaviour::WrongType) {
                const dbus_int32_t number = 1;
                dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, "i", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &number);
            } else {
                const char* text = value.c_str();
                dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, "s", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &text);
            }
            dbus_message_iter_close_container(&top, &variant);
        } else if (dbus_message_get_type(call) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
            reply = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "Unknown method.");
        }
        if (reply != nullptr) {
            dbus_connection_send(connection_, reply, nullptr);
            // Flushing sends the reply before the next poll, instead of leaving it queued until
            // then.
            dbus_connection_flush(connection_);
            dbus_message_unref(reply);
        }
    }

    DBusConnection* connection_ = nullptr;
    // Guards behaviour_ and asked_, which the test thread and the serving thread both use.
    std::mutex mutex_;
    UnitBehaviour behaviour_;
    std::vector<std::string> asked_;
    std::jthread thread_;
};

TEST(ServiceState, FollowsTheHostUnitOnTheServiceManager) {
    TARVOLIN_REQUIRE_TOOL("dbus-daemon");
    test::DbusDaemon bus;
    // The production query finds the system bus the way every D-Bus client does.
    // Set before any thread runs.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    // The fake owns the service manager's name on the same bus that the environment variable
    // points the argument-free query at.
    FakeSystemd systemd(bus.address());

    struct Case {
        const char* name;
        UnitBehaviour behaviour;
        int expected;
        // Only the Silent case shortens this, to 100 ms, so the test does not wait out the full
        // default timeout.
        std::chrono::milliseconds timeout = kServiceQueryTimeout;
    };
    // Each row maps one fake answer to the state the query must report. A load state of not-found
    // counts as not installed, masked counts as not running, and only an active state of active
    // counts as running.
    const Case cases[] = {
        {"unknown unit", {UnitBehaviour::NoSuchUnit}, kServiceNotInstalled},
        {"not-found unit", {UnitBehaviour::Answer, "not-found", "inactive"}, kServiceNotInstalled},
        {"inactive", {UnitBehaviour::Answer, "loaded", "inactive"}, kServiceNotRunning},
        {"failed", {UnitBehaviour::Answer, "loaded", "failed"}, kServiceNotRunning},
        {"activating", {UnitBehaviour::Answer, "loaded", "activating"}, kServiceNotRunning},
        {"masked", {UnitBehaviour::Answer, "masked", "inactive"}, kServiceNotRunning},
        {"active", {UnitBehaviour::Answer, "loaded", "active"}, kServiceRunning},
        {"property of the wrong type", {UnitBehaviour::WrongType}, kServiceStateUnreadable},
        {"no answer", {UnitBehaviour::Silent}, kServiceStateUnreadable, 100ms},
    };
    for (const Case& c : cases) {
        systemd.set(c.behaviour);
        // Each case queries the fake through the explicit bus address.
        EXPECT_EQ(serviceState(bus.address(), c.timeout), c.expected) << c.name;
    }
    systemd.set({UnitBehaviour::Answer, "loaded", "active"});
    // The argument-free overload must reach the same fake through DBUS_SYSTEM_BUS_ADDRESS.
    EXPECT_EQ(serviceState(), kServiceRunning);
    // Every LoadUnit call made during the test, from all cases and the final default query, must
    // have asked for this one unit name.
    for (const std::string& unit : systemd.askedUnits()) {
        EXPECT_EQ(unit, "TarvolinRemoteHost.service");
    }
}

// Covers three failure paths: a socket path that does not exist, an address that cannot be parsed,
// and a bus with no owner for the service manager's name. Each must report unreadable.
TEST(ServiceState, IsUnreadableWithoutABusOrAServiceManager) {
    TARVOLIN_REQUIRE_TOOL("dbus-daemon");
    test::TempDir dir;
    EXPECT_EQ(serviceState("unix:path=" + (dir / "no-bus").string()), kServiceStateUnreadable);
    EXPECT_EQ(serviceState("not an address"), kServiceStateUnreadable);
    test::DbusDaemon bus;  // a bus, but no service manager on it
    EXPECT_EQ(serviceState(bus.address()), kServiceStateUnreadable);
}

}  // namespace
}  // namespace tarvolin::remote::device
