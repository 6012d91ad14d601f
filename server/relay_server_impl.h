// The inside of the relay server, shared by the files that implement it: the
// state of one connection and one session, and the event loop's own state.
// Private to the server library; everything here lives on the event-loop
// thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "frame_gate.h"
#include "guess_limiter.h"
#include "relay/device_proof.h"
#include "relay/frame_reader.h"
#include "relay/frame_writer.h"
#include "relay/messages.h"
#include "relay_metrics.h"
#include "relay_server.h"
#include "tls_server.h"

namespace tarvolin::remote::relay::detail {

using TimePoint = MonotonicClock::TimePoint;

// epoll tags: the wake descriptor, the listeners and the metrics endpoint have
// fixed ones; client connections count up from kFirstConnectionId, metrics
// requests carry the top bit.
constexpr std::uint64_t kWakeTag = 0;
constexpr std::uint64_t kListenerTag = 1;  // 1 and 2
constexpr std::uint64_t kMetricsListenerTag = 3;
constexpr std::uint64_t kFirstConnectionId = 16;
constexpr std::uint64_t kMetricsBit = std::uint64_t{1} << 63;

constexpr std::size_t kWriterFrames = 1'000'000;
// The largest frame a client may announce before it has been in an approved
// session: a ConnectRequest with the longest operator name.
constexpr std::uint32_t kUnapprovedPayloadLimit =
    static_cast<std::uint32_t>(kConnectRequestFixedSize + kMaxOperatorNameBytes);

enum class Stage {
    Handshake,       // TLS handshake running
    AwaitingHello,   // TLS done; Hello or DeviceHello expected
    HostChallenged,  // DeviceChallenge sent; DeviceProof expected
    Viewer,          // ViewerReady sent
    Host,            // HostRegistered sent
};

struct Connection {
    std::uint64_t id = 0;
    std::unique_ptr<ServerTlsChannel> channel;
    FrameReader reader;
    FrameGate gate;  // between the reader and the channel
    FrameWriter writer;
    std::string peer;        // "address port", for the log
    std::string addressKey;  // what the guessing limit counts
    Stage stage = Stage::Handshake;
    TimePoint deadline{};  // for the stages before Viewer and Host
    TimePoint lastReceived{};
    std::uint32_t interest = 0;
    bool paused = false;            // not reading: the session's other side is over its queue limit
    bool backlogged = false;        // not reading: the relay's answers to it are unread
    std::size_t answerBacklog = 0;  // bytes of answers queued since the queue was last empty
    bool closing = false;
    bool flushPending = false;  // listed in `dirty`
    // Refused (DeviceInUse): the relay has said its last word and reads and
    // drops whatever comes until the client leaves or its deadline passes.
    // Closing from this side at once could end the connection before the
    // client has handed that word to its owner.
    bool draining = false;
    std::string closeReason;
    std::optional<TimePoint> overLimitSince;
    std::uint64_t session = 0;  // id of the session this connection is part of
    // Host
    device::DevicePublicKey publicKey{};
    std::array<std::uint8_t, kDeviceChallengeSize> challenge{};
    std::uint32_t device = 0;
    std::optional<std::uint32_t> code;
    TimePoint codeExpiry{};

    explicit Connection(std::size_t writerBytes) : writer(writerBytes, kWriterFrames) {
        gate.setLimit(kUnapprovedPayloadLimit);
    }
};

struct Session {
    std::uint64_t id = 0;
    std::uint64_t serial = 0;  // what the log shows instead of the id
    std::uint64_t host = 0;
    std::uint64_t viewer = 0;
    bool active = false;
    TimePoint offerDeadline{};
    StreamParameters stream;
};

struct MetricsClient {
    UniqueFd socket;
    std::string request;
    TimePoint deadline{};
};
struct Bound {
    UniqueFd socket;
    std::uint16_t port = 0;
};

// A listening socket on `host` (an IP literal) and `port`.
}  // namespace tarvolin::remote::relay::detail

namespace tarvolin::remote::relay {

using detail::Bound;
using detail::Connection;
using detail::MetricsClient;
using detail::Session;
using detail::Stage;
using detail::TimePoint;

struct RelayServer::Impl {
    Impl(ServerConfig c, const TlsServerContext& t, MonotonicClock& k)
        : config(std::move(c)), tls(t), clock(k), guesses(config.guessing) {}

    // ---- set-up and loop ----
    void open();
    void watch(int fd, std::uint64_t tag, std::uint32_t events);
    void loop();
    void flushDirty();
    void shutdownAll();

    // ---- connections ----
    void acceptClients(int listener);
    Connection* find(std::uint64_t id);
    void service(Connection& c, std::uint32_t events = EPOLLIN);
    void readMessages(Connection& c);
    void flush(Connection& c);
    void updateInterest(Connection& c);
    void close(Connection& c, std::string reason);
    void finishClose(Connection& c);
    void protocolError(Connection& c, std::string reason);
    // `answer`: the relay's own message, not one forwarded from the other party.
    void send(Connection& c, RelayMessage&& message, bool answer = true);
    void pause(Connection& c);
    void resume(Connection& c);

    // ---- conversations ----
    void handle(Connection& c, RelayMessage&& message);
    void onHello(Connection& c, const RelayMessage& message);
    void onDeviceHello(Connection& c, const RelayMessage& message);
    void onDeviceProof(Connection& c, const RelayMessage& message);
    void onRenewCode(Connection& c);
    void onConnectRequest(Connection& c, const RelayMessage& message);
    void onSessionMessage(Connection& c, RelayMessage&& message);
    void issueCode(Connection& host);
    void requestFailed(Connection& viewer);
    void endSession(std::uint64_t sessionId, EndReason reason, std::uint64_t departed = 0);

    // ---- time ----
    void housekeeping(TimePoint now);

    // ---- metrics ----
    void acceptMetrics();
    void serviceMetrics(std::uint64_t tag);
    RelayGauges gauges() const;

    ServerConfig config;
    const TlsServerContext& tls;
    MonotonicClock& clock;
    GuessLimiter guesses;

    UniqueFd epoll;
    UniqueFd wakeFd;
    std::vector<Bound> listeners;
    std::optional<Bound> metricsListener;
    std::atomic<bool> stopRequested{false};
    bool acceptPaused = false;

    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
    std::unordered_map<std::uint32_t, std::uint64_t> devices;  // device number → connection
    std::unordered_map<std::uint64_t, Session> sessions;
    std::unordered_map<std::uint64_t, MetricsClient> metricsClients;
    std::uint64_t nextConnectionId = detail::kFirstConnectionId;
    std::uint64_t nextSessionSerial = 1;
    std::uint64_t nextMetricsId = 0;

    std::vector<std::uint64_t> dirty;      // connections with frames to flush
    std::vector<std::uint64_t> readAgain;  // connections that may hold more input
    std::vector<std::uint64_t> again;      // readAgain of the previous pass
    std::vector<std::uint64_t> closed;     // connections to remove at the end of the pass
    RelayCounters counters;
};

}  // namespace tarvolin::remote::relay
