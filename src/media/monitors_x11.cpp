// XRandR 1.5 monitors stand in for the desktop's monitors: the monitor's name
// is its device name, the first output's name its display name, and the CRTC
// of that output gives the orientation.
#include <algorithm>

#include <xcb/randr.h>

#include "base/utf.h"
#include "media/monitors.h"
#include "media/xcb_util.h"

namespace tarvolin::remote {
namespace x11 {
namespace {

// A negative length is clamped to zero, giving an empty name instead of a huge view.
std::u16string toUtf16(const char* text, int length) {
    const std::string_view bytes(text, static_cast<std::size_t>(std::max(length, 0)));
    // The fallback maps each byte to the code point of the same value, so 0xE9 becomes U+00E9.
    if (auto utf16 = utf8ToUtf16(bytes)) {
        return *std::move(utf16);
    }
    // Not UTF-8: the X server's own encoding for names is Latin-1.
    std::u16string latin1;
    for (const char c : bytes) {
        latin1.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return latin1;
}

// When the server gives no reply the name comes back empty, and the caller hashes that name like
// any other.
std::u16string atomName(xcb_connection_t* connection, xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(
        xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), nullptr));
    if (!reply) {
        return {};
    }
    return toUtf16(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()));
}

// Pixels times 25.4 over millimetres, rounded to nearest by adding half the divisor: 1920 px over
// 510 mm gives (487680 + 2550) / 5100 = 96. An unknown size (0 mm) yields 96.
std::uint32_t dotsPerInch(std::uint32_t pixels, std::uint32_t millimetres) {
    if (millimetres == 0) {
        return 96;
    }
    return static_cast<std::uint32_t>((std::uint64_t{pixels} * 254 + millimetres * 5) /
                                      (std::uint64_t{millimetres} * 10));
}

// The bits are tested in the order 90, 180, 270, and the first one set wins; reflection bits do
// not affect the result.
std::uint32_t orientationOf(std::uint16_t rotation) {
    if (rotation & XCB_RANDR_ROTATION_ROTATE_90) {
        return 1;
    }
    if (rotation & XCB_RANDR_ROTATION_ROTATE_180) {
        return 2;
    }
    if (rotation & XCB_RANDR_ROTATION_ROTATE_270) {
        return 3;
    }
    return 0;
}

}  // namespace

// The screen number parsed from the display string picks the root by stepping through the setup's
// screens; a number past the last screen leaves screen_ null.
Connection::Connection(const std::string& display) {
    int screenNumber = 0;
    connection_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
    if (!ok()) {
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; it.rem && i < screenNumber; ++i) {
        xcb_screen_next(&it);
    }
    screen_ = it.rem ? it.data : nullptr;
}

Connection::~Connection() {
    if (connection_) {
        xcb_disconnect(connection_);
    }
}

MonitorInfoList enumerateMonitors(xcb_connection_t* connection, xcb_window_t root) {
    MonitorInfoList list;
    Reply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
        connection, xcb_randr_query_version(connection, 1, 5), nullptr));
    // Servers below 1.5 lack the monitor request used next, so the list stays empty.
    if (!version || (version->major_version == 1 && version->minor_version < 5)) {
        return list;
    }
    Reply<xcb_randr_get_monitors_reply_t> monitors(xcb_randr_get_monitors_reply(
        connection, xcb_randr_get_monitors(connection, root, 1), nullptr));
    if (!monitors) {
        return list;
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        const std::u16string deviceName = atomName(connection, m->name);
        MonitorInfo info;
        info.handle = m->name;
        // Width and height become exclusive right and bottom edges: x=1920, y=0, 1280×1024 gives
        // {1920, 0, 3200, 1024}.
        info.bounds = {m->x, m->y, m->x + m->width, m->y + m->height};
        info.name = deviceName;
        info.dpiX = dotsPerInch(m->width, m->width_in_millimeters);
        info.dpiY = dotsPerInch(m->height, m->height_in_millimeters);
        info.primary = m->primary != 0;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(m);
        // Only the first output of a monitor supplies the display name and orientation.
        if (xcb_randr_monitor_info_outputs_length(m) > 0 && outputs[0] != XCB_NONE) {
            Reply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
                connection, xcb_randr_get_output_info(connection, outputs[0], XCB_CURRENT_TIME),
                nullptr));
            if (output) {
                const int length = xcb_randr_get_output_info_name_length(output.get());
                if (length > 0) {
                    info.name = toUtf16(
                        reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
                        length);
                }
                // An output without a CRTC keeps orientation 0.
                if (output->crtc != XCB_NONE) {
                    Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
                        connection,
                        xcb_randr_get_crtc_info(connection, output->crtc, XCB_CURRENT_TIME),
                        nullptr));
                    if (crtc) {
                        info.orientation = orientationOf(crtc->rotation);
                    }
                }
            }
        }
        // The atom name is passed separately because info.name may by now hold the output's name,
        // while the id must come from the monitor name.
        addEnumeratedMonitor(list, deviceName, std::move(info));
    }
    // A display may mark no monitor primary (no primary output is set, as on
    // Xvfb); the first monitor in the server's order then stands in for it,
    // as one primary monitor always exists on other desktops.
    if (!list.empty() &&
        std::none_of(list.begin(), list.end(), [](const MonitorInfo& m) { return m.primary; })) {
        list.front().primary = true;
    }
    sortAndLimitMonitors(list);
    return list;
}

}  // namespace x11

// The connection is closed by its destructor when this returns, so the reply data must not outlive
// the call.
MonitorInfoList enumerateMonitors(const std::string& display) {
    x11::Connection connection(display);
    if (!connection.ok() || !connection.screen()) {
        return {};
    }
    return x11::enumerateMonitors(connection.get(), connection.screen()->root);
}

}  // namespace tarvolin::remote
