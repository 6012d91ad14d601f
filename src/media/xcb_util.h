// Small owners for XCB objects used by the capture code: replies and errors
// (freed with free()) and a connection (disconnected when destroyed). Used on
// the thread that owns the connection only.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <xcb/xcb.h>

#include "media/monitors.h"

namespace tarvolin::remote::x11 {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

class Connection final {
  public:
    // Connects to `display` (empty: $DISPLAY). Check `ok()`.
    explicit Connection(const std::string& display);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool ok() const noexcept { return connection_ && !xcb_connection_has_error(connection_); }
    xcb_connection_t* get() const noexcept { return connection_; }
    const xcb_screen_t* screen() const noexcept { return screen_; }

  private:
    xcb_connection_t* connection_ = nullptr;
    const xcb_screen_t* screen_ = nullptr;
};

// The XRandR 1.5 monitors of `root`, as enumerateMonitors gives them. Empty
// when the server lacks XRandR 1.5 or the request fails.
MonitorInfoList enumerateMonitors(xcb_connection_t* connection, xcb_window_t root);

}  // namespace tarvolin::remote::x11
