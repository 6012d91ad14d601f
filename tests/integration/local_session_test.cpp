// The Host's local session watcher against a fake login manager on a private
// message bus, and its screen-saver fallback on a private X server.
#include "platform/local_session.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dbus/dbus.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dbus_daemon.h"
#include "support/require_tool.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace tarvolin::remote {

// PrintTo sits in the namespace of LocalSessionEvent so that gtest and gmock find it and print
// events by name in failure messages. Any value other than Locked prints as "Unlocked".
void PrintTo(LocalSessionEvent event, std::ostream* out) {
    *out << (event == LocalSessionEvent::Locked ? "Locked" : "Unlocked");
}

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The single session object the fake serves. GetSessionByPID returns this path, the Get and GetAll
// handlers answer only on it, and every session signal is emitted from it.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_32";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// A display number no test server uses: "no X display at all".
constexpr const char* kNoDisplay = ":65000";

// Opens a private connection, registers it with the bus (which assigns its unique name) and, if
// given, claims a well-known name. DO_NOT_QUEUE makes a taken name fail at once instead of waiting
// in line. Any reply other than primary owner throws. The caller owns the returned connection and
// must close and unref it.
DBusConnection* connectToBus(const std::string& address, const char* wellKnownName) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (connection == nullptr || !dbus_bus_register(connection, &error) ||
        (wellKnownName != nullptr &&
         dbus_bus_request_name(connection, wellKnownName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
             DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)) {
        // A name request can return a non-owner reply without filling in the DBusError, which
        // leaves message null; the fallback text covers that case.
        const std::string message = error.message != nullptr ? error.message : "no name";
        dbus_error_free(&error);
        throw std::runtime_error("test bus client: " + message);
    }
    return connection;
}

// Appends one {sv} dictionary entry whose variant holds a boolean. The array iterator must already
// be open with signature "{sv}". dbus_bool_t is used because a D-Bus boolean is 32 bits wide, not
// a C++ bool.
void appendBoolProperty(DBusMessageIter* array, const char* name, bool value) {
    DBusMessageIter entry;
    DBusMessageIter variant;
    const dbus_bool_t flag = value ? TRUE : FALSE;
    dbus_message_iter_open_container(array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
    dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &flag);
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(array, &entry);
}

// PropertiesChanged(interface, {name: bool …}, []) for the session object.
DBusMessage* propertiesChanged(const char* interface, std::optional<bool> active,
                               std::optional<bool> locked) {
    // The signal gets no destination, so the bus delivers it to every client whose match rule
    // fits.
    DBusMessage* signal = dbus_message_new_signal(kSessionPath, "org.freedesktop.DBus.Properties",
                                                  "PropertiesChanged");
    DBusMessageIter top;
    DBusMessageIter array;
    dbus_message_iter_init_append(signal, &top);
    dbus_message_iter_append_basic(&top, DBUS_TYPE_STRING, &interface);
    dbus_message_iter_open_container(&top, DBUS_TYPE_ARRAY, "{sv}", &array);
    // An empty optional leaves that property out of the changed dictionary altogether, so one
    // message can carry one property, both or neither.
    if (active) {
        appendBoolProperty(&array, "Active", *active);
    }
    if (locked) {
        appendBoolProperty(&array, "LockedHint", *locked);
    }
    dbus_message_iter_close_container(&top, &array);
    // The third argument, the list of invalidated property names, is always an empty string array.
    dbus_message_iter_open_container(&top, DBUS_TYPE_ARRAY, "s", &array);
    dbus_message_iter_close_container(&top, &array);
    return signal;
}

// Queues the message, flushes it to the bus before returning, then drops the caller's reference.
// The message must not be touched after this call.
void sendAndRelease(DBusConnection* connection, DBusMessage* message) {
    dbus_connection_send(connection, message, nullptr);
    dbus_connection_flush(connection);
    dbus_message_unref(message);
}

// org.freedesktop.login1 with one session, answering on its own thread as
// `set` last said, and sending the session's signals on request.
class FakeLogind final {
  public:
    // The state that every reply is built from. lockedHintServed set to false leaves LockedHint
    // out of GetAll replies.
    struct Session {
        bool known = true;  // false: GetSessionByPID answers NoSessionForPID
        bool active = true;
        bool locked = false;
        bool lockedHintServed = true;
    };

    // The bus connection and the claimed name exist before the serving thread starts, so the
    // thread never sees an unset connection_.
    explicit FakeLogind(const std::string& address)
        : connection_(connectToBus(address, "org.freedesktop.login1")) {
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    // The thread is stopped and joined before the connection is closed, because serve reads from
    // connection_ until the stop is seen.
    ~FakeLogind() {
        thread_.request_stop();
        thread_.join();
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    // Replaces the whole state. It only affects replies to calls answered afterwards and emits no
    // signal.
    void set(Session session) {
        std::lock_guard lock(mutex_);
        session_ = session;
    }
    // Returns a copy of the PID from every GetSessionByPID call, in arrival order.
    std::vector<std::uint32_t> askedPids() {
        std::lock_guard lock(mutex_);
        return askedPids_;
    }
    // The unique name of the last connection that asked for its session.
    std::string lastCaller() {
        std::lock_guard lock(mutex_);
        return lastCaller_;
    }

    // Lock and Unlock emit only the signal and leave session_ alone, so a later Get still reports
    // the previous LockedHint.
    void lock() {
        sendAndRelease(connection_,
                       dbus_message_new_signal(kSessionPath, kSessionInterface, "Lock"));
    }
    void unlock() {
        sendAndRelease(connection_,
                       dbus_message_new_signal(kSessionPath, kSessionInterface, "Unlock"));
    }
    // Stored state changes only for the session interface, so that later Get and GetAll replies
    // agree with the signal. For any other interface only the signal is sent. The comparison goes
    // through std::string because interface is a C string.
    void change(std::optional<bool> active, std::optional<bool> locked,
                const char* interface = kSessionInterface) {
        if (interface == std::string(kSessionInterface)) {
            std::lock_guard guard(mutex_);
            session_.active = active.value_or(session_.active);
            session_.locked = locked.value_or(session_.locked);
        }
        sendAndRelease(connection_, propertiesChanged(interface, active, locked));
    }

  private:
    // Reads with a 10 ms timeout, so a stop request is noticed within about that long. Every
    // message already queued is handled before the next read.
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            dbus_connection_read_write(connection_, 10);
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                answer(message);
                dbus_message_unref(message);
            }
        }
    }

    // Signals and replies arriving on this connection are dropped. Every method call gets exactly
    // one reply or error.
    void answer(DBusMessage* call) {
        if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
            return;
        }
        // Copies the state under the lock, so a concurrent set or change cannot split one reply
        // across two states.
        Session session;
        {
            std::lock_guard lock(mutex_);
            session = session_;
        }
        DBusMessage* reply = nullptr;
        dbus_uint32_t pid = 0;
        const char* interface = nullptr;
        const char* property = nullptr;
        const std::string path = dbus_message_get_path(call);
        // Matches only GetSessionByPID on the manager interface and object, with exactly one
        // uint32 argument.
        if (dbus_message_is_method_call(call, "org.freedesktop.login1.Manager",
                                        "GetSessionByPID") &&
            path == "/org/freedesktop/login1" &&
            dbus_message_get_args(call, nullptr, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID)) {
            {
                std::lock_guard lock(mutex_);
                askedPids_.push_back(pid);
                // Records the caller's unique name. The lock test uses it as the destination of a
                // forged signal.
                lastCaller_ = dbus_message_get_sender(call);
            }
            if (session.known) {
                reply = dbus_message_new_method_return(call);
                const char* sessionPath = kSessionPath;
                dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &sessionPath,
                                         DBUS_TYPE_INVALID);
            } else {
                // An unknown session is answered with the NoSessionForPID error instead of a path.
                // The no-logind test expects the watcher to stay unregistered in that case.
                reply = dbus_message_new_error(call, "org.freedesktop.login1.NoSessionForPID",
                                               "PID does not belong to any known session");
            }
        } else if (dbus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "GetAll") &&
                   path == kSessionPath &&
                   dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface,
                                         DBUS_TYPE_INVALID) &&
                   interface == std::string(kSessionInterface)) {
            // GetAll always reports IdleHint false and Active. LockedHint is included unless
            // withheld, and the "session without LockedHint" case expects a watcher given such a
            // reply to stay unregistered.
            reply = dbus_message_new_method_return(call);
            DBusMessageIter top;
            DBusMessageIter array;
            dbus_message_iter_init_append(reply, &top);
            dbus_message_iter_open_container(&top, DBUS_TYPE_ARRAY, "{sv}", &array);
            appendBoolProperty(&array, "IdleHint", false);
            appendBoolProperty(&array, "Active", session.active);
            if (session.lockedHintServed) {
                appendBoolProperty(&array, "LockedHint", session.locked);
            }
            dbus_message_iter_close_container(&top, &array);
        } else if (dbus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get") &&
                   path == kSessionPath &&
                   dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface,
                                         DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID) &&
                   interface == std::string(kSessionInterface) &&
                   (property == std::string("Active") || property == std::string("LockedHint"))) {
            // Get answers only Active and LockedHint. Any other property name falls through to
            // UnknownMethod.
            reply = dbus_message_new_method_return(call);
            const dbus_bool_t value =
                (property == std::string("Active") ? session.active : session.locked) ? TRUE
                                                                                      : FALSE;
            DBusMessageIter top;
            DBusMessageIter variant;
            dbus_message_iter_init_append(reply, &top);
            dbus_message_iter_open_container(&top, DBUS_TYPE_VARIANT, "b", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
            dbus_message_iter_close_container(&top, &variant);
        } else {
            // Any other call, including a right method on a wrong path or with wrong arguments,
            // gets UnknownMethod.
            reply = dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, "Unknown method.");
        }
        sendAndRelease(connection_, reply);
    }

    DBusConnection* connection_;
    std::mutex mutex_;
    Session session_;
    std::vector<std::uint32_t> askedPids_;
    std::string lastCaller_;
    std::jthread thread_;
};

// Another client on the bus that pretends to be the login manager by sending
// the session's signals straight to the watcher.
class Impostor final {
  public:
    // The Impostor registers on the bus but claims no well-known name, so its signals carry a
    // unique sender name different from the login manager's.
    explicit Impostor(const std::string& address) : connection_(connectToBus(address, nullptr)) {}
    ~Impostor() {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    Impostor(const Impostor&) = delete;
    Impostor& operator=(const Impostor&) = delete;

    // Sends a Lock with the same path and interface as the real one, addressed directly to the
    // watcher's unique name. Only the sender tells the two apart.
    void lock(const std::string& destination) {
        DBusMessage* signal = dbus_message_new_signal(kSessionPath, kSessionInterface, "Lock");
        dbus_message_set_destination(signal, destination.c_str());
        sendAndRelease(connection_, signal);
        // A round trip to the bus: it has routed the signal before anything the
        // fake login manager sends next.
        dbus_bus_name_has_owner(connection_, "org.freedesktop.login1", nullptr);
    }

  private:
    DBusConnection* connection_;
};

// Collects events until `count` have arrived or a generous deadline passes.
std::vector<LocalSessionEvent> awaitEvents(LocalSessionWatcher& watcher, std::size_t count) {
    // Polls takeEvents every millisecond for at most 5 s. It can return more than count if one
    // take brings extra events, or fewer on time-out. Callers compare the whole vector, so both
    // cases fail.
    std::vector<LocalSessionEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
        for (const LocalSessionEvent event : watcher.takeEvents()) {
            events.push_back(event);
        }
        if (events.size() < count) {
            std::this_thread::sleep_for(1ms);
        }
    }
    return events;
}

// Builds a fresh watcher for each Active/LockedHint combination, all asking about PID 4242. It
// expects the desktop to be available only when the session is active and unlocked, and the
// initial state to produce no events.
TEST(LocalSession, RegistersWithLogindAndReadsTheOwnSession) {
    TARVOLIN_REQUIRE_TOOL("dbus-daemon");
    test::DbusDaemon bus;
    // The default bus address is the system bus, which every D-Bus client finds
    // through this variable. Set before any thread runs.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    FakeLogind logind(bus.address());

    struct Case {
        const char* name;
        bool active;
        bool locked;
        bool available;
    };
    const Case cases[] = {
        {"active and unlocked", true, false, true},
        {"locked", true, true, false},
        {"inactive", false, false, false},
        {"inactive and locked", false, true, false},
    };
    for (const Case& c : cases) {
        // The designated initializers leave known and lockedHintServed at their defaults, which
        // are true.
        logind.set({.active = c.active, .locked = c.locked});
        // kNoDisplay keeps the X screen-saver fallback out, so only the fake login manager decides
        // availability.
        const auto watcher = createLocalSessionWatcher(bus.address(), 4242, kNoDisplay);
        EXPECT_TRUE(watcher->registered()) << c.name;
        EXPECT_EQ(watcher->inputDesktopAvailable(), c.available) << c.name;
        EXPECT_THAT(watcher->takeEvents(), IsEmpty()) << c.name;
    }

    logind.set({});
    // With no arguments, the watcher reaches the fake through DBUS_SYSTEM_BUS_ADDRESS set above
    // and asks about this test process's own PID.
    const auto ownProcess = createLocalSessionWatcher();
    EXPECT_TRUE(ownProcess->registered());
    EXPECT_TRUE(ownProcess->inputDesktopAvailable());

    // One 4242 per case, followed by the test process's PID, which shows that each watcher asked
    // exactly once.
    std::vector<std::uint32_t> expectedPids(std::size(cases), 4242);
    expectedPids.push_back(static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(logind.askedPids(), expectedPids);
}

// Drives one watcher through a chain of signals and property changes. Each change of lock or
// activity state must yield exactly one event, however many messages report it.
TEST(LocalSession, TurnsLocksAndActivityChangesIntoOneEventEach) {
    TARVOLIN_REQUIRE_TOOL("dbus-daemon");
    test::DbusDaemon bus;
    FakeLogind logind(bus.address());
    Impostor impostor(bus.address());
    const auto watcher = createLocalSessionWatcher(bus.address(), 0, kNoDisplay);
    ASSERT_TRUE(watcher->registered());
    ASSERT_TRUE(watcher->inputDesktopAvailable());
    // The watcher's GetSessionByPID was the last call the fake saw, so its sender is the watcher's
    // unique name.
    const std::string watcherName = logind.lastCaller();

    using enum LocalSessionEvent;
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<LocalSessionEvent> events;
        bool available;
    };
    // Each step starts where the one before ended; an event too many in one step
    // shows up at the front of the next.
    const Step steps[] = {
        {"Lock", [&] { logind.lock(); }, {Locked}, false},
        {"Unlock", [&] { logind.unlock(); }, {Unlocked}, true},
        {"LockedHint set", [&] { logind.change({}, true); }, {Locked}, false},
        {"LockedHint cleared", [&] { logind.change({}, false); }, {Unlocked}, true},
        {"session left", [&] { logind.change(false, {}); }, {Locked}, false},
        {"session active again", [&] { logind.change(true, {}); }, {Unlocked}, true},
        {"one lock seen as signal and hint",
         [&] {
             // The Lock signal and LockedHint true describe one lock, so only one Locked event is
             // expected.
             logind.lock();
             logind.change({}, true);
         },
         {Locked},
         false},
        {"one unlock seen as hint and signal",
         [&] {
             logind.change({}, false);
             logind.unlock();
         },
         {Unlocked},
         true},
        {"left and locked in one message", [&] { logind.change(false, true); }, {Locked}, false},
        {"unlocked while inactive, then active",
         [&] {
             // The Unlock arrives while Active is still false, so the desktop is not available
             // yet. Only one Unlocked is expected once the session becomes active again.
             logind.unlock();
             logind.change(true, {});
         },
         {Unlocked},
         true},
        {"another client's Lock is ignored",
         [&] {
             // Only the real left/active pair may produce the two expected events. An extra or
             // missing event would shift the list compared in this step or the next.
             impostor.lock(watcherName);
             logind.change(false, {});
             logind.change(true, {});
         },
         {Locked, Unlocked},
         true},
        {"another interface's Active is ignored",
         [&] {
             // Active false on the User interface must be ignored (change also leaves the stored
             // state untouched for it). The LockedHint pair then gives exactly one Locked and one
             // Unlocked.
             logind.change(false, {}, "org.freedesktop.login1.User");
             logind.change({}, true);
             logind.change({}, false);
         },
         {Locked, Unlocked},
         true},
    };
    // All events of a step are collected before availability is checked, so the check sees the
    // state after every message of the step.
    for (const Step& step : steps) {
        step.act();
        EXPECT_THAT(awaitEvents(*watcher, step.events.size()), ElementsAreArray(step.events))
            << step.name;
        EXPECT_EQ(watcher->inputDesktopAvailable(), step.available) << step.name;
    }
    // After the last step, no stray event may remain queued.
    EXPECT_THAT(watcher->takeEvents(), IsEmpty());
}

// Every way registration can fail must leave the watcher unregistered, with no events, and with
// the desktop not vouched for.
TEST(LocalSession, IsNotRegisteredWithoutLogind) {
    TARVOLIN_REQUIRE_TOOL("dbus-daemon");
    test::TempDir dir;
    // This bus has no login manager on it, so calls addressed to org.freedesktop.login1 there find
    // no owner.
    test::DbusDaemon emptyBus;  // a bus, but no login manager on it
    test::DbusDaemon bus;
    FakeLogind logind(bus.address());

    struct Case {
        const char* name;
        std::string address;
        FakeLogind::Session session;
    };
    const Case cases[] = {
        {"no bus", "unix:path=" + (dir / "no-bus").string(), {}},
        {"not an address", "not an address", {}},
        {"no login manager", emptyBus.address(), {}},
        {"no session for the process", bus.address(), {.known = false}},
        {"session without LockedHint", bus.address(), {.lockedHintServed = false}},
    };
    for (const Case& c : cases) {
        // The state is set in every case, but it only matters for the two cases whose address is
        // the fake's bus.
        logind.set(c.session);
        const auto watcher = createLocalSessionWatcher(c.address, 0, kNoDisplay);
        EXPECT_FALSE(watcher->registered()) << c.name;
        // Without logind and without an X display nothing vouches for the desktop.
        EXPECT_FALSE(watcher->inputDesktopAvailable()) << c.name;
        EXPECT_THAT(watcher->takeEvents(), IsEmpty()) << c.name;
    }
}

// Killing the bus must withdraw the availability the watcher last heard from logind.
TEST(LocalSession, StopsVouchingForTheDesktopWhenTheBusGoesAway) {
    TARVOLIN_REQUIRE_TOOL("dbus-daemon");
    test::DbusDaemon bus;
    FakeLogind logind(bus.address());
    const auto watcher = createLocalSessionWatcher(bus.address(), 0, kNoDisplay);
    ASSERT_TRUE(watcher->registered());
    ASSERT_TRUE(watcher->inputDesktopAvailable());

    // SIGKILL ends the daemon without a clean disconnect, so the watcher has to notice the lost
    // connection on its own.
    ASSERT_EQ(::kill(bus.pid(), SIGKILL), 0);
    // The last state heard from logind no longer counts; with no X display
    // either, nothing vouches for the desktop.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Noticing the loss is asynchronous, so the test polls for up to 5 s.
    while (watcher->inputDesktopAvailable() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(watcher->inputDesktopAvailable());
    // registered stays true after the bus dies and no event is produced.
    EXPECT_TRUE(watcher->registered());
    EXPECT_THAT(watcher->takeEvents(), IsEmpty());
}

// Without a login manager, availability comes from the X screen saver of the given display.
TEST(LocalSession, FallsBackToTheScreenSaverWithoutLogind) {
    TARVOLIN_REQUIRE_TOOL("dbus-daemon");
    TARVOLIN_REQUIRE_TOOL("Xvfb");
    TARVOLIN_REQUIRE_TOOL("xset");
    test::DbusDaemon emptyBus;
    test::XvfbServer x;
    const auto watcher = createLocalSessionWatcher(emptyBus.address(), 0, x.display());
    // The empty bus leaves the watcher unregistered, so only the X screen saver can speak for the
    // desktop.
    ASSERT_FALSE(watcher->registered());

    struct Step {
        const char* name;
        std::vector<std::string> xset;
        bool available;
    };
    const Step steps[] = {
        {"saver off", {}, true},
        {"saver activated", {"xset", "s", "activate"}, false},
        {"saver reset", {"xset", "s", "reset"}, true},
        {"saver disabled", {"xset", "s", "off"}, true},
    };
    // The steps run in order on one server: the starting state, saver activated (desktop hidden),
    // reset (back) and saver turned off (still available). None of them may produce an event.
    for (const Step& step : steps) {
        if (!step.xset.empty()) {
            ASSERT_EQ(x.run(step.xset), 0) << step.name;
        }
        EXPECT_EQ(watcher->inputDesktopAvailable(), step.available) << step.name;
        EXPECT_THAT(watcher->takeEvents(), IsEmpty()) << step.name;
    }

    // An empty display means $DISPLAY. Set before any thread runs.
    x.exportToEnvironment();
    // With $DISPLAY exported, watchers created with the default display read this server. A new
    // watcher is made after each xset call.
    ASSERT_EQ(x.run({"xset", "s", "activate"}), 0);
    EXPECT_FALSE(createLocalSessionWatcher(emptyBus.address())->inputDesktopAvailable());
    ASSERT_EQ(x.run({"xset", "s", "reset"}), 0);
    EXPECT_TRUE(createLocalSessionWatcher(emptyBus.address())->inputDesktopAvailable());
}

}  // namespace
}  // namespace tarvolin::remote
