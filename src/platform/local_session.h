// The Host's watch on its own local login session: whether the session was locked
// or left (so that an offered or active remote session needs a new local approval),
// and whether the desktop that receives input is the user's right now.
//
// On Linux the session comes from logind on the system bus. Without logind the
// watcher is not registered, and only the X screen saver tells whether the desktop
// is available; the same holds once the bus is lost, as the last state heard no
// longer counts. Events are changes of availability: a lock that logind reports
// twice (signal and hint) is one event, and unlocking a session that is not the
// active one is none until it becomes active again.
//
// Created, used and destroyed on the user-interface thread; it owns its bus and X
// connections, so nothing outside has to outlive it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tarvolin::remote {

// What happened to the process's own login session since the last poll.
enum class LocalSessionEvent {
    Locked,    // lock, or the session stopped being the active one: needs new local approval
    Unlocked,  // unlock, or the session became active again
};

// Watches the Host's own login session. Used only by the user-interface thread; never blocks
// for longer than a short, bounded time-out (250 ms at most per call).
class LocalSessionWatcher {
  public:
    virtual ~LocalSessionWatcher() = default;
    // Whether change notifications could be set up (false without logind).
    virtual bool registered() const = 0;
    // True when the own session is active and not locked: the desktop that receives input is
    // the user's.
    virtual bool inputDesktopAvailable() = 0;
    // The events received since the last call, oldest first. Non-blocking.
    virtual std::vector<LocalSessionEvent> takeEvents() = 0;
};

// The real watcher on the system bus at `busAddress` (empty: the standard system bus, honouring
// DBUS_SYSTEM_BUS_ADDRESS), for the process `pid` (0: this process), with the X display for the
// screen-saver fallback (empty: $DISPLAY). Never throws: without logind, registered() is false.
std::unique_ptr<LocalSessionWatcher> createLocalSessionWatcher(const std::string& busAddress = {},
                                                               pid_t pid = 0,
                                                               const std::string& display = {});

}  // namespace tarvolin::remote
