// The Host's watch on its own login session (logind on the system bus): whether
// the desktop that receives input is the user's, and the lock and unlock
// events that end or block a support session.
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

// Watches the Host's own login session. Used only by the user-interface thread;
// never blocks for longer than a short, bounded time-out (250 ms at most per call).
class LocalSessionWatcher {
public:
    virtual ~LocalSessionWatcher() = default;
    // Whether change notifications could be set up (false without logind).
    virtual bool registered() const = 0;
    // True when the own session is active and not locked: the desktop that
    // receives input is the user's.
    virtual bool inputDesktopAvailable() = 0;
    // The events received since the last call, oldest first. Non-blocking.
    virtual std::vector<LocalSessionEvent> takeEvents() = 0;
};

// The real watcher on the system bus at `busAddress` (empty: the standard
// system bus, honouring DBUS_SYSTEM_BUS_ADDRESS), for the process `pid` (0: this
// process), with the X display for the screen-saver fallback (empty: $DISPLAY).
// Never throws: without logind, registered() is false.
std::unique_ptr<LocalSessionWatcher> createLocalSessionWatcher(const std::string& busAddress = {},
                                                               pid_t pid = 0,
                                                               const std::string& display = {});

}  // namespace tarvolin::remote
