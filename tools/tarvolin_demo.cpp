// tarvolin-demo: one support session from start to end on this machine. It
// starts the relay server on loopback, a Host controller with a throw-away
// device identity and a Viewer controller, then plays the operator and the
// local user: the Host registers, the Viewer asks for it with the shown number
// and code, the Host approves with keyboard and mouse control, the session runs,
// the Viewer puts its view in the background and back, and ends the session.
// Every text either side shows is printed as it appears.
//   tarvolin-demo --certs FOLDER    (FOLDER made by scripts/dev-ca)
// Exit status 0 when the session ran to its end, 1 otherwise, 2 for usage.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "relay/client_loop.h"
#include "relay/device_proof.h"
#include "relay_server.h"
#include "session/default_services.h"
#include "session/session_context.h"
#include "tls_server.h"

namespace {

using namespace tarvolin::remote;
using namespace std::chrono_literals;
using session::ProcessRole;
using session::SessionContext;
using session::SessionState;

// Prints what each side shows whenever it changes.
class Screen {
  public:
    void show(const char* who, const SessionContext& c) {
        std::string& last = who[0] == 'H' ? host_ : viewer_;
        const std::string& status = c.model().at(session::kStatusLine).text;
        if (status != last) {
            last = status;
            std::printf("[%s] %s\n", who, status.c_str());
            std::fflush(stdout);
        }
    }

  private:
    std::string host_;
    std::string viewer_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--certs") {
        std::fprintf(stderr, "usage: tarvolin-demo --certs FOLDER  (made by scripts/dev-ca)\n");
        return 2;
    }
    const std::filesystem::path certs = argv[2];
    try {
        relay::TlsServerContext tls((certs / "relay-chain.pem").string(),
                                    (certs / "relay.key").string());
        relay::ServerConfig config;
        config.listen = "127.0.0.1";
        config.port = 0;
        relay::RelayServer server(config, tls);
        std::thread relayThread([&] { server.run(); });
        struct StopRelay {
            relay::RelayServer& server;
            std::thread& thread;
            ~StopRelay() {
                server.requestStop();
                thread.join();
            }
        } stopRelay{server, relayThread};
        std::printf("relay listening on 127.0.0.1:%u\n", unsigned{server.port()});

        Settings settings;
        settings.relayHost = "127.0.0.1";
        settings.relayPort = server.port();
        settings.caFile = (certs / "ca.pem").string();

        // A Host with a fresh identity kept in memory only.
        std::array<std::uint8_t, kDevicePrivateKeySize> key{};
        device::freshKeyMaterial(key);
        const auto identity = std::make_shared<const device::Identity>(key);
        session::SessionServices hostServices;
        hostServices.relay =
            session::makeRelayConnector(session::relayEndpoint(settings), nullptr, steadyClock());
        hostServices.openIdentity = [identity] { return identity; };
        SessionContext host(ProcessRole::Host, settings, std::move(hostServices));

        session::ClientLoop viewerLoop(session::relayEndpoint(settings));
        SessionContext viewer(ProcessRole::Viewer, settings,
                              session::defaultViewerServices(settings, viewerLoop));

        Screen screen;
        const auto run = [&](const std::function<bool()>& until, const char* what) {
            const auto deadline = std::chrono::steady_clock::now() + 15s;
            while (!until()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    throw std::runtime_error(std::string("timed out waiting for ") + what);
                }
                host.tick();
                viewer.tick();
                screen.show("Host  ", host);
                screen.show("Viewer", viewer);
                std::this_thread::sleep_for(16ms);
            }
        };

        host.windowCreated();
        viewer.windowCreated();
        viewer.setViewVisible(true);
        viewer.setForeground(true);
        run([&] { return host.state() == SessionState::Ready; }, "the Host to register");
        std::printf("Host shows device number %s and session code %s\n",
                    host.model().at(session::kDeviceNumberBox).text.c_str(),
                    host.model().at(session::kSessionCodeBox).text.c_str());

        viewer.setText(session::kDeviceNumberBox, host.model().at(session::kDeviceNumberBox).text);
        viewer.setText(session::kSessionCodeBox, host.model().at(session::kSessionCodeBox).text);
        viewer.setText(session::kOperatorNameBox, "Demo Operatör");
        viewer.command(session::kConnectButton);
        run([&] { return host.state() == SessionState::Offered; }, "the offer");
        std::printf("Host asks: %s — %s\n",
                    host.model().at(session::kRequesterCaption).text.c_str(),
                    host.model().at(session::kRequesterName).text.c_str());

        host.command(session::kAcceptButton);
        run([&] { return host.active() && viewer.active(); }, "the session to start");
        run([&] { return viewer.layoutGeneration() > 0; }, "the monitor list");

        viewer.setViewVisible(false);
        run([&] { return host.paused(); }, "the Host to pause");
        viewer.setViewVisible(true);
        run([&] { return viewer.streamExpected(); }, "the Host to resume");

        viewer.command(session::kEndButton);
        run(
            [&] {
                return host.state() == SessionState::Ready && viewer.state() == SessionState::Ready;
            },
            "the session to end");
        std::printf("session ran from request to end\n");
        viewer.windowDestroyed();
        host.windowDestroyed();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarvolin-demo: %s\n", error.what());
        return 1;
    }
}
