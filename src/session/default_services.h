// The parts a program wires into its session controllers today: the real relay
// connection, the Host's identity store, service query, login-session watcher
// and the X display's monitors. The media pipelines, injection, clipboard, transfer and
// history are not wired yet; without them a session streams nothing, ignores
// remote input, keeps the clipboard toggle disabled, refuses file offers and
// keeps no history.
#pragma once

#include "app/settings.h"
#include "base/clock.h"
#include "relay/client_loop.h"
#include "session/session_services.h"

namespace tarvolin::remote::session {

// The relay endpoint named by the settings.
RelayEndpoint relayEndpoint(const Settings& settings);

// A Host's services: a new client loop per connection, the identity at
// settings.deviceFile (the default location when empty), the systemd service
// state, the logind watcher of this process's session and the monitors of $DISPLAY.
SessionServices defaultHostServices(const Settings& settings,
                                    MonotonicClock& clock = steadyClock());

// A Viewer tab's services: connections on the process's shared loop, which must
// outlive every controller made with them.
SessionServices defaultViewerServices(const Settings& settings, ClientLoop& sharedLoop);

}  // namespace tarvolin::remote::session
