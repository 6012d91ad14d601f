// Tarvolin.Remote.Relay: the relay server's entry point. Reads the command line,
// loads the certificate chain and key, opens the listening sockets, prints the
// bound port on standard output, and serves until SIGTERM or SIGINT.
// Exit codes: 0 after a clean stop, 1 when the server cannot start, 2 for a
// command line that cannot be used.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include "base/debug_log.h"
#include "relay_options.h"
#include "relay_server.h"
#include "tls_server.h"

namespace {

using namespace tarvolin::remote;

std::atomic<relay::RelayServer*> runningServer{nullptr};

// Each client is one descriptor: raise the soft limit as far as the hard limit
// allows for the connections the relay was told to serve.
void allowDescriptors(std::uint32_t connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, rlim_t{connections} + 64);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < rlim_t{connections} + 64) {
        debugLog("relay: the descriptor limit allows only " + std::to_string(limit.rlim_cur) +
                 " open files; fewer connections than --max-connections will be accepted");
    }
}

extern "C" void onStopSignal(int) {
    if (relay::RelayServer* server = runningServer.load()) {
        server->requestStop();
    }
}

// SIGTERM and SIGINT stop the server while this lives; the default action
// comes back before the server goes away.
class StopSignals final {
  public:
    explicit StopSignals(relay::RelayServer& server) {
        runningServer.store(&server);
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    ~StopSignals() {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        runningServer.store(nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    relay::RelayOptions options;
    try {
        options = relay::parseRelayOptions(arguments);
    } catch (const relay::OptionError& error) {
        std::fprintf(stderr, "Tarvolin.Remote.Relay: %s\n", error.what());
        return 2;
    }
    if (options.help) {
        std::fputs(relay::relayUsage().data(), stdout);
        return 0;
    }
    // A client that vanishes must end its own connection, not the server.
    std::signal(SIGPIPE, SIG_IGN);
    relay::tuneAllocator();
    allowDescriptors(options.maxConnections);
    try {
        const relay::TlsServerContext tls(options.certificateChain, options.privateKey);
        relay::RelayServer server(relay::ServerConfig::fromOptions(options), tls);
        const StopSignals signals(server);
        std::printf("Listening on port %u\n", static_cast<unsigned>(server.port()));
        if (const auto metrics = server.metricsPort()) {
            std::printf("Metrics on port %u\n", static_cast<unsigned>(*metrics));
        }
        std::fflush(stdout);
        debugLog("relay: listening on port " + std::to_string(server.port()));
        server.run();
        debugLog("relay: stopped");
    } catch (const std::exception& error) {
        debugLog(std::string("relay: cannot serve: ") + error.what());
        return 1;
    }
    return 0;
}
