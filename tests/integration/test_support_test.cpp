// The private Xvfb and dbus-daemon helpers that every integration test builds on.
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <dbus/dbus.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "support/dbus_daemon.h"
#include "support/require_tool.h"
#include "support/xvfb_server.h"

namespace tarvolin::remote::test {
namespace {

// One RandR monitor as the server reports it. The defaulted == lets whole lists be compared in one
// assertion.
struct Rect {
    std::string name;
    int x, y, width, height;
    bool primary;
    bool operator==(const Rect&) const = default;
};

// Asks RandR for the active monitors (the third argument is 1) and resolves each monitor's name
// atom with one blocking round trip. Returns an empty list when the monitors request fails. xcb
// allocates both replies with malloc, so unique_ptr releases them with free.
std::vector<Rect> monitorsOf(xcb_connection_t* connection, xcb_window_t root) {
    std::vector<Rect> result;
    auto cookie = xcb_randr_get_monitors(connection, root, 1);
    std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&free)> reply(
        xcb_randr_get_monitors_reply(connection, cookie, nullptr), &free);
    if (!reply) {
        return result;
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&free)> name(
            xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, it.data->name),
                                    nullptr),
            &free);
        // The atom name is not null-terminated, so its length is passed explicitly.
        result.push_back({std::string(xcb_get_atom_name_name(name.get()),
                                      xcb_get_atom_name_name_length(name.get())),
                          it.data->x, it.data->y, it.data->width, it.data->height,
                          it.data->primary != 0});
    }
    return result;
}

TEST(XvfbServer, StartsAPrivateDisplayWithLogicalMonitorsAndStopsIt) {
    TARVOLIN_REQUIRE_TOOL("Xvfb");
    TARVOLIN_REQUIRE_TOOL("xrandr");
    pid_t pid = 0;
    {
        // Two logical monitors on one 1600 × 900 screen, laid out side by side. The right one is
        // shorter and offset 100 pixels down, and is primary.
        XvfbServer server(
            {.width = 1600,
             .height = 900,
             .monitors = {{"LEFT", 0, 0, 800, 900, false}, {"RIGHT", 800, 100, 800, 600, true}}});
        // The process id is kept outside the scope so it can be probed after the server's
        // destructor has run.
        pid = server.pid();
        int screenNumber = 0;
        xcb_connection_t* connection = xcb_connect(server.display().c_str(), &screenNumber);
        ASSERT_EQ(xcb_connection_has_error(connection), 0) << server.display();
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        EXPECT_EQ(screen->width_in_pixels, 1600);
        EXPECT_EQ(screen->height_in_pixels, 900);
        auto monitors = monitorsOf(connection, screen->root);
        // Sorting by x makes the comparison independent of the order in which the server lists its
        // monitors.
        std::sort(monitors.begin(), monitors.end(),
                  [](const Rect& a, const Rect& b) { return a.x < b.x; });
        EXPECT_EQ(monitors, (std::vector<Rect>{{"LEFT", 0, 0, 800, 900, false},
                                               {"RIGHT", 800, 100, 800, 600, true}}));
        xcb_disconnect(connection);

        // A second server runs beside the first on its own display.
        XvfbServer other;
        EXPECT_NE(other.display(), server.display());
    }
    // Stopped and reaped: the process id no longer names a process.
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(DbusDaemon, HostsAFakeServiceOnAPrivateBus) {
    TARVOLIN_REQUIRE_TOOL("dbus-daemon");
    DbusDaemon bus;
    // rfind at position 0 is a prefix test: the address must name a unix socket path.
    ASSERT_EQ(bus.address().rfind("unix:path=", 0), 0u) << bus.address();

    DBusError error;
    dbus_error_init(&error);
    DBusConnection* service = dbus_connection_open_private(bus.address().c_str(), &error);
    ASSERT_NE(service, nullptr) << error.message;
    ASSERT_TRUE(dbus_bus_register(service, &error)) << error.message;
    // DO_NOT_QUEUE turns a name that is already taken into a failed request instead of a queued
    // one.
    EXPECT_EQ(dbus_bus_request_name(service, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                    &error),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);

    DBusConnection* client = dbus_connection_open_private(bus.address().c_str(), &error);
    ASSERT_NE(client, nullptr) << error.message;
    ASSERT_TRUE(dbus_bus_register(client, &error)) << error.message;
    // A second connection sees the service's name. It must not see the service manager's name,
    // which shows that nothing else is registered on this private bus.
    EXPECT_TRUE(dbus_bus_name_has_owner(client, "org.freedesktop.login1", &error));
    EXPECT_FALSE(dbus_bus_name_has_owner(client, "org.freedesktop.systemd1", &error));

    // Private connections must be closed before their last reference is dropped.
    for (DBusConnection* c : {client, service}) {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
    dbus_error_free(&error);
}

}  // namespace
}  // namespace tarvolin::remote::test
