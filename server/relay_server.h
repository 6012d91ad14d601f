// The relay server: one event loop (epoll, non-blocking OpenSSL) that accepts
// Host and Viewer connections, registers Hosts that prove their device
// identity, pairs a Viewer's request with a registered Host by device number
// and session code, and forwards the messages of their session.
//
// Threads: run() is the event loop and owns every socket, connection and
// session; it runs on the thread that calls it. requestStop() and wake() may be
// called from any thread, and requestStop() also from a signal handler. The
// TLS context and the clock must outlive the server.
//
// Time: every deadline (code lifetime, offer time-out, handshake, silence,
// guessing windows, slow receivers) is read from the injected clock. The loop
// looks at its deadlines twice a second and whenever wake() is called,
// so a test with a manual clock moves the time and then calls wake().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "guess_limiter.h"
#include "relay_metrics.h"
#include "relay_options.h"

namespace tarvolin::remote::relay {

class TlsServerContext;

struct ServerConfig {
    std::string listen{};  // empty: every IPv4 and IPv6 address
    std::uint16_t port = kDefaultPort;
    std::optional<ListenAddress> metrics{};
    std::chrono::seconds codeLifetime{kDefaultCodeLifetimeSeconds};
    std::chrono::seconds offerTimeout{kDefaultOfferTimeoutSeconds};
    // From the TCP accept until the client is a ready Viewer or a registered Host.
    std::chrono::seconds handshakeTimeout{10};
    // A connection that sends nothing for this long is closed.
    std::chrono::seconds silenceTimeout{20};
    // A session whose receiving side holds more than queueLimit bytes for this
    // long ends as too slow.
    std::chrono::seconds slowGrace{5};
    std::size_t queueLimit = 8 * 1024 * 1024;
    std::uint32_t maxConnections = kDefaultMaxConnections;
    std::chrono::milliseconds housekeepingPeriod{500};
    GuessLimits guessing{};

    static ServerConfig fromOptions(const RelayOptions& options);
};

// Process-wide: keeps freed frame buffers in the heap instead of handing them
// back to the system after every frame (each frame's payload is a fresh
// allocation of up to 2 MiB). Called once by the executable before serving.
void tuneAllocator() noexcept;

class RelayServer final {
  public:
    // Opens the listening sockets (and the metrics socket). Throws
    // std::runtime_error naming the address that could not be used.
    RelayServer(ServerConfig config, const TlsServerContext& tls,
                MonotonicClock& clock = steadyClock());
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // The bound ports (useful with port 0).
    std::uint16_t port() const noexcept;
    std::optional<std::uint16_t> metricsPort() const noexcept;

    // Serves until requestStop(); then closes every connection (each client
    // gets the TLS close notification) and returns.
    void run();
    // Any thread, and async-signal-safe.
    void requestStop() noexcept;
    // Any thread: look at every deadline now.
    void wake() noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvolin::remote::relay
