/*
 * Builds the service bundles that Host and Viewer session controllers receive. Both take their
 * relay endpoint from the settings through relayEndpoint, and each leaves unset every service it
 * does not assign.
 */
#include "session/default_services.h"

#include "device/identity_store.h"
#include "device/installation.h"
#include "platform/local_session.h"
#include "session/screen_monitors.h"

namespace tarvolin::remote::session {

RelayEndpoint relayEndpoint(const Settings& settings) {
    return {settings.relayHost, settings.relayPort, settings.caFile};
}

SessionServices defaultHostServices(const Settings& settings, MonotonicClock& clock) {
    SessionServices services;
    // A null loop is passed, so the Host's connector opens Host connections only; a Viewer
    // connection through it would throw.
    services.relay = makeRelayConnector(relayEndpoint(settings), nullptr, clock);
    // The path is captured by value, so the identity is loaded or created only when the controller
    // calls openIdentity, not here.
    services.openIdentity = [path = settings.deviceFile] { return device::loadOrCreate(path); };
    services.serviceState = [] { return device::serviceState(); };
    services.localSession = createLocalSessionWatcher();
    services.monitors = makeScreenMonitorSource();
    return services;
}

SessionServices defaultViewerServices(const Settings& settings, ClientLoop& sharedLoop) {
    SessionServices services;
    // Viewer connections run on the caller's shared loop and always use the steady clock.
    services.relay = makeRelayConnector(relayEndpoint(settings), &sharedLoop, steadyClock());
    return services;
}

}  // namespace tarvolin::remote::session
