// The relay server's event loop in this process, on loopback TLS, with a manual
// clock: every rule that depends on time (handshake and silence limits, code
// lifetime, offer time-out, guessing windows, slow receivers) is shown by moving
// the clock, never by waiting for it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "relay/framing.h"
#include "relay/messages.h"
#include "relay_server.h"
#include "relay_server_test_client.h"
#include "support/tls_test_peer.h"
#include "tls_server.h"

namespace tarvolin::remote::relay {
namespace {

using namespace std::chrono_literals;
using test::RawRelayClient;
using test::testIdentity;
using test::testStream;

// Runs a RelayServer on its own thread against TLS clients on loopback. The fixture's ManualClock
// is handed to the server; advance and moveClock move it and wake the loop so that deadlines fire
// without real waiting. Metrics are read over plain HTTP from a second port. start must come
// before any connect, and TearDown stops the loop and joins the thread. kQuiet is how long a
// client watches to show that nothing arrives.
constexpr auto kQuiet = 300ms;  // how long "nothing arrives" is watched

// Opens plain TCP to loopback, sends one GET and collects bytes until the peer closes or five
// seconds pass with no data; if the connection fails, the result is empty.
std::string httpGet(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) {
                break;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            response.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return response;
}

// The value of one metric line ("name value"), or -1.
long long metric(const std::string& text, const std::string& name) {
    // The search includes the newline and the trailing space, so "tarvolin_relay_connections" does
    // not match "tarvolin_relay_connections_held_back". The value starts name.size() + 2 bytes
    // after the match, and stoll stops at the line's end.
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + name.size() + 2));
}

// Each test calls start with the settings it needs, then drives clients against the running loop.
class RelayServerLoop : public testing::Test {
  protected:
    void start(ServerConfig config = {}, bool everyAddress = false) {
        // An empty listen address means every address, which the IPv4-and-IPv6 test relies on;
        // port 0 takes any free port, which server->port() reports back.
        config.listen = everyAddress ? "" : "127.0.0.1";
        config.port = 0;
        config.housekeepingPeriod = 20ms;
        // Metrics always get a loopback port of their own unless the test supplies one, because
        // several tests read them.
        if (!config.metrics) {
            config.metrics = ListenAddress{"127.0.0.1", 0};
        }
        tls = std::make_unique<TlsServerContext>(
            certificates.certificateFile(test::CertificateKind::Good).string(),
            certificates.keyFile().string());
        server = std::make_unique<RelayServer>(std::move(config), *tls, clock);
        // run() blocks on this thread until requestStop is called.
        thread = std::jthread([this] { server->run(); });
    }
    void TearDown() override {
        if (server) {
            // The lambda takes no stop token, so the jthread's own stop request would not end
            // run(); requestStop is what lets join return. A test that never called start has no
            // server and nothing to stop.
            server->requestStop();
            thread.join();
        }
    }

    // Connects to the port the server chose and trusts the test CA; receiveBuffer is passed
    // through to RawRelayClient, and the tests use it to make a client fill up quickly.
    std::unique_ptr<RawRelayClient> connect(bool named = true, int receiveBuffer = 0) {
        return std::make_unique<RawRelayClient>(server->port(), certificates.caFile(), named,
                                                "127.0.0.1", receiveBuffer);
    }
    std::unique_ptr<RawRelayClient> viewer() {
        auto c = connect();
        // EXPECT rather than ASSERT, so a failed Hello is recorded and the client is still
        // returned.
        EXPECT_TRUE(c->helloAsViewer());
        return c;
    }
    // A registered Host and its HostRegistered.
    std::pair<std::unique_ptr<RawRelayClient>, HostRegistered> host(std::uint8_t seed = 7) {
        auto c = connect();
        const auto answer = c->registerHost(*testIdentity(seed));
        EXPECT_TRUE(answer && answer->is(MessageType::HostRegistered));
        // A missing or wrong answer yields a default HostRegistered, so the test goes on after the
        // recorded failure.
        return {std::move(c), answer ? decodeAs<HostRegistered>(*answer) : HostRegistered{}};
    }
    static RelayMessage request(const HostRegistered& h, std::uint32_t code) {
        // A ConnectRequest for the Host's device number with the given code, the test stream
        // settings and an empty final field.
        return encode(ConnectRequest{h.deviceNumber, code, testStream(), {}});
    }

    // Moves the clock in steps that keep the given clients' connections alive.
    template <typename... Clients>
    void advance(std::chrono::seconds total, Clients&... clients) {
        while (total > 0s) {
            // Steps of at most 10 s, each followed by a heartbeat from every client, keep the
            // clients under the 20-second silence limit shown below.
            const auto step = std::min<std::chrono::seconds>(total, 10s);
            clock.advance(step);
            total -= step;
            // The sequence starts again at 1 in each step and is shared by the clients in the
            // order they were passed.
            std::uint64_t sequence = 0;
            (
                [&](RawRelayClient& c) {
                    // Waiting for the reply means the server has handled the heartbeat before the
                    // clock moves again; an ASSERT failure here leaves only the lambda, not the
                    // test.
                    ASSERT_TRUE(c.send(encode(Heartbeat{++sequence})));
                    const auto reply = c.receive();
                    ASSERT_TRUE(reply && reply->is(MessageType::HeartbeatReply));
                }(*clients),
                ...);
            // Makes the loop look at its deadlines again under the new time.
            server->wake();
        }
    }
    void moveClock(std::chrono::seconds by) {
        // No heartbeats are sent, so every connection's silence grows by the full amount.
        clock.advance(by);
        server->wake();
    }
    std::string metrics() { return httpGet(*server->metricsPort(), "/metrics"); }

    test::TestCertificates certificates;
    ManualClock clock;
    std::unique_ptr<TlsServerContext> tls;
    // The server is built from *tls and clock; members are destroyed in reverse order, so it goes
    // before both, and the thread before the server.
    std::unique_ptr<RelayServer> server;
    std::jthread thread;
};

TEST_F(RelayServerLoop, ClosesConnectionsThatDoNotFinishTheHandshakeInTime) {
    start();
    // TCP without TLS, and TLS without a first message.
    const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto silentTls = connect();
    auto challenged = connect();
    ASSERT_TRUE(challenged->send(encode(DeviceHello{testIdentity(1)->publicKey()})));
    ASSERT_TRUE(challenged->next());
    auto ready = viewer();

    // Nine seconds in, nothing is closed yet; one more second reaches the ten-second limit, and
    // all three handshakes are ended together.
    moveClock(9s);
    EXPECT_FALSE(silentTls->closedByRelay(kQuiet));
    moveClock(1s);
    EXPECT_TRUE(silentTls->closedByRelay());
    EXPECT_TRUE(challenged->closedByRelay());
    // Readable with recv returning 0 means the relay closed the plain TCP connection.
    pollfd p{raw, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(raw, &byte, 1, 0), 0);
    ::close(raw);
    // A Viewer that said Hello is past the handshake.
    ASSERT_TRUE(ready->send(encode(Heartbeat{1})));
    EXPECT_TRUE(ready->receive());
}

TEST_F(RelayServerLoop, RefusedDuplicateDeviceIsLeftToCloseItselfUntilItsDeadline) {
    start();
    auto [first, registered] = host(5);
    auto second = connect();
    // The same identity as the registered first Host, so the relay answers DeviceInUse.
    const auto answer = second->registerHost(*testIdentity(5));
    ASSERT_TRUE(answer && answer->is(MessageType::DeviceInUse));
    // Whatever it sends now goes unanswered; the relay does not hang up first.
    ASSERT_TRUE(second->send(encode(Heartbeat{1})));
    EXPECT_FALSE(second->closedByRelay(kQuiet));
    moveClock(9s);
    EXPECT_FALSE(second->closedByRelay(kQuiet));
    // advance, not moveClock, so first sends a heartbeat and survives the same ten-second mark
    // that ends the refused connection.
    advance(1s, first);
    EXPECT_TRUE(second->closedByRelay());
    // The first connection kept the number.
    ASSERT_TRUE(first->send(encode(RenewCode{})));
    const auto renewed = first->next();
    ASSERT_TRUE(renewed && renewed->is(MessageType::HostRegistered));
    EXPECT_EQ(decodeAs<HostRegistered>(*renewed).deviceNumber, registered.deviceNumber);
}

TEST_F(RelayServerLoop, HeartbeatsKeepAConnectionAndTwentySilentSecondsCloseIt) {
    start();
    auto v = viewer();
    // After sixty seconds of heartbeats the connection is open, and silence is counted from the
    // last one.
    advance(60s, v);
    moveClock(19s);
    EXPECT_FALSE(v->closedByRelay(kQuiet));
    moveClock(1s);
    EXPECT_TRUE(v->closedByRelay());
}

TEST_F(RelayServerLoop, CodeExpiresAfterItsLifetimeAndRenewalGivesAWorkingOne) {
    start({.codeLifetime = 30s});
    auto [h, registered] = host();
    EXPECT_EQ(registered.lifetimeSeconds, 30u);
    auto v = viewer();
    // Thirty seconds is the whole code lifetime, so the code that was issued is no longer
    // accepted, while heartbeats keep both clients open.
    advance(30s, h, v);
    ASSERT_TRUE(v->send(request(registered, registered.sessionCode)));
    auto answer = v->next();
    ASSERT_TRUE(answer && answer->is(MessageType::RequestFailed));
    EXPECT_EQ(decodeAs<RequestFailed>(*answer).reason, 4);

    ASSERT_TRUE(h->send(encode(RenewCode{})));
    const auto renewed = h->next();
    ASSERT_TRUE(renewed && renewed->is(MessageType::HostRegistered));
    const auto fresh = decodeAs<HostRegistered>(*renewed);
    EXPECT_EQ(fresh.deviceNumber, registered.deviceNumber);
    // One second short of the new code's lifetime, so the fresh code still leads to an offer.
    advance(29s, h, v);
    ASSERT_TRUE(v->send(request(fresh, fresh.sessionCode)));
    answer = v->next();
    ASSERT_TRUE(answer && answer->is(MessageType::SessionOffer)) << (answer ? answer->type : 0);
}

TEST_F(RelayServerLoop, UndecidedOfferEndsWithReasonThreeToBoth) {
    start({.offerTimeout = 15s});
    auto [h, registered] = host();
    auto v = viewer();
    ASSERT_TRUE(v->send(request(registered, registered.sessionCode)));
    const auto offer = h->next();
    ASSERT_TRUE(offer && offer->is(MessageType::SessionOffer));
    // Takes the Viewer's own answer to its request, so later reads see only what follows.
    ASSERT_TRUE(v->next());
    advance(10s, h, v);
    // Ten of the fifteen seconds have passed and nothing has ended yet.
    EXPECT_FALSE(h->next(kQuiet));
    // Brings the offer to fifteen seconds without heartbeats, which is still inside the
    // twenty-second silence limit.
    moveClock(5s);
    for (RawRelayClient* c : {h.get(), v.get()}) {
        const auto ended = c->next();
        ASSERT_TRUE(ended && ended->is(MessageType::SessionEnded));
        EXPECT_EQ(ended->sessionId, offer->sessionId);
        EXPECT_EQ(decodeAs<SessionEnded>(*ended).reason, 3);
    }
    // A late decision names a session that is gone: it changes nothing.
    ASSERT_TRUE(h->send(encode(ApprovalDecision{true, true}, offer->sessionId)));
    EXPECT_FALSE(v->next(kQuiet));
}

TEST_F(RelayServerLoop, FifthWrongCodeForADeviceRotatesItAndLocksTheDeviceForTenMinutes) {
    start({.codeLifetime = 600s, .silenceTimeout = 20s});
    auto [h, registered] = host();
    auto v = viewer();
    // The modulo wraps 99 999 999 to 0, so the wrong code always differs from the right one.
    const std::uint32_t wrong = (registered.sessionCode + 1) % 100'000'000;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(v->send(request(registered, wrong)));
        const auto answer = v->next();
        ASSERT_TRUE(answer && answer->is(MessageType::RequestFailed));
        EXPECT_EQ(decodeAs<RequestFailed>(*answer).reason, 4);
    }
    // The fifth failure rotates the code, and the Host is told with a new HostRegistered.
    const auto rotated = h->next();
    ASSERT_TRUE(rotated && rotated->is(MessageType::HostRegistered));
    const auto fresh = decodeAs<HostRegistered>(*rotated);
    EXPECT_NE(fresh.sessionCode, registered.sessionCode);

    // Even the right code is refused, with the same answer, until the window ends.
    ASSERT_TRUE(v->send(request(fresh, fresh.sessionCode)));
    auto answer = v->next();
    ASSERT_TRUE(answer && answer->is(MessageType::RequestFailed));
    EXPECT_EQ(decodeAs<RequestFailed>(*answer).reason, 4);
    // 590 s after the rotation the device window is still open.
    advance(590s, h, v);
    ASSERT_TRUE(v->send(request(fresh, fresh.sessionCode)));
    answer = v->next();
    ASSERT_TRUE(answer && answer->is(MessageType::RequestFailed));
    // The window is over (and with it the rotated code's lifetime): a new code works.
    advance(10s, h, v);
    ASSERT_TRUE(h->send(encode(RenewCode{})));
    const auto renewed = h->next();
    ASSERT_TRUE(renewed && renewed->is(MessageType::HostRegistered));
    ASSERT_TRUE(v->send(request(fresh, decodeAs<HostRegistered>(*renewed).sessionCode)));
    answer = v->next();
    ASSERT_TRUE(answer && answer->is(MessageType::SessionOffer)) << int(answer ? answer->type : 0);
    EXPECT_NE(metrics().find("tarvolin_relay_codes_rotated_total 1\n"), std::string::npos);
}

TEST_F(RelayServerLoop, AnAddressWithTwentyFailuresInAMinuteIsRefusedUntilTheMinuteEnds) {
    start();
    auto [h, registered] = host();
    auto v = viewer();
    // Twenty requests for numbers no Host holds: no device is counted, the
    // address is.
    for (std::uint32_t i = 0; i < 20; ++i) {
        // Device numbers from 100 000 000 up, each tried once.
        ASSERT_TRUE(v->send(encode(ConnectRequest{100'000'000 + i, 1, testStream(), {}})));
        const auto answer = v->next();
        ASSERT_TRUE(answer && answer->is(MessageType::RequestFailed));
    }
    auto other = viewer();  // same address, another connection
    ASSERT_TRUE(other->send(request(registered, registered.sessionCode)));
    auto answer = other->next();
    ASSERT_TRUE(answer && answer->is(MessageType::RequestFailed));
    EXPECT_EQ(decodeAs<RequestFailed>(*answer).reason, 4);
    EXPECT_FALSE(h->next(kQuiet));  // the Host saw nothing and kept its code
    // Only h and other send heartbeats; the minute from the first failure ends within these sixty
    // seconds.
    advance(60s, h, other);
    ASSERT_TRUE(other->send(request(registered, registered.sessionCode)));
    answer = other->next();
    ASSERT_TRUE(answer && answer->is(MessageType::SessionOffer));
}

TEST_F(RelayServerLoop, ReceiverStuckAboveItsQueueLimitEndsTheSessionAsTooSlow) {
    start({.slowGrace = 5s, .queueLimit = 256 * 1024});
    auto h = connect();
    const auto answer = h->registerHost(*testIdentity(3));
    ASSERT_TRUE(answer && answer->is(MessageType::HostRegistered));
    const auto registered = decodeAs<HostRegistered>(*answer);
    // A small receive buffer, and no reads, so the relay's queue for this Viewer fills quickly.
    auto v = connect(true, 8192);  // a Viewer that reads nothing from now on
    ASSERT_TRUE(v->helloAsViewer());
    ASSERT_TRUE(v->send(request(registered, registered.sessionCode)));
    const auto offer = h->next();
    ASSERT_TRUE(offer && offer->is(MessageType::SessionOffer));
    ASSERT_TRUE(h->send(encode(ApprovalDecision{true, false}, offer->sessionId)));
    ASSERT_TRUE(h->next() && v->next() && v->next());  // SessionActive, offer and active

    // Video until the relay stops taking it: the Viewer's queue is over its
    // limit and the Host is held back.
    const std::vector<std::uint8_t> unit(64 * 1024 - 8, 0x42);
    int sent = 0;
    // Each send waits at most 500 ms; the first send that times out shows that the relay has
    // stopped reading from the Host. The cap of 2000 ends the loop if that never happens.
    while (sent < 2000 && h->send(encode(VideoAccessUnit{static_cast<std::uint64_t>(sent), unit},
                                         offer->sessionId),
                                  500ms)) {
        ++sent;
    }
    ASSERT_LT(sent, 2000);
    const std::string before = metrics();
    EXPECT_GE(metric(before, "tarvolin_relay_queued_bytes"), 256 * 1024) << before;
    // Memory stays bounded: the limit plus room for one more frame.
    EXPECT_LE(metric(before, "tarvolin_relay_queued_bytes"), 256 * 1024 + 2'200'000);

    // Four seconds over the limit is inside the five-second grace, and one more second ends the
    // session.
    moveClock(4s);
    EXPECT_FALSE(h->next(kQuiet));
    moveClock(1s);
    auto ended = h->next();
    ASSERT_TRUE(ended && ended->is(MessageType::SessionEnded));
    EXPECT_EQ(decodeAs<SessionEnded>(*ended).reason, 6);
    // The Viewer gets the news after what was already on its way, not after
    // the whole queue.
    int video = 0;
    // Reads the video that was already on its way until the first other message, which must be
    // SessionEnded.
    do {
        ended = v->receive();
        video += ended && ended->is(MessageType::VideoAccessUnit) ? 1 : 0;
    } while (ended && ended->is(MessageType::VideoAccessUnit));
    ASSERT_TRUE(ended && ended->is(MessageType::SessionEnded));
    EXPECT_EQ(decodeAs<SessionEnded>(*ended).reason, 6);
    // Fewer units than were sent show that the rest of the queue was dropped, and the queued-bytes
    // metric falls to zero.
    EXPECT_LT(video, sent);
    EXPECT_EQ(metric(metrics(), "tarvolin_relay_queued_bytes"), 0);
}

TEST_F(RelayServerLoop, AClientThatNeverReadsItsAnswersIsHeldBackThenClosedAsSilent) {
    start();
    auto v = connect(true, 4096);
    ASSERT_TRUE(v->helloAsViewer());
    // Heartbeats in bulk, never reading a reply, until the relay stops taking them.
    std::vector<std::uint8_t> batch;
    // A thousand heartbeat frames in one buffer, so each send asks for a thousand replies.
    for (std::uint64_t i = 1; i <= 1000; ++i) {
        const auto frame = encodeFrame(encode(Heartbeat{i}));
        batch.insert(batch.end(), frame.begin(), frame.end());
    }
    int batches = 0;
    bool heldBack = false;
    // Sends until a send blocks for two seconds or the held-back count reaches 1; the metric is
    // read only every twentieth batch to limit HTTP requests.
    while (batches < 2000 && !heldBack && v->sendBytes(batch, 2s)) {
        ++batches;
        heldBack =
            batches % 20 == 0 && metric(metrics(), "tarvolin_relay_connections_held_back") == 1;
    }
    // Checked once more in case the loop ended on a blocked send before the metric was read.
    heldBack = heldBack || metric(metrics(), "tarvolin_relay_connections_held_back") == 1;
    ASSERT_TRUE(heldBack) << batches;
    const std::string text = metrics();
    // What waits for this client stays within 64 KiB plus 4096 bytes, however much it sent.
    EXPECT_LE(metric(text, "tarvolin_relay_queued_bytes"), 64 * 1024 + 4096) << text;
    // Twenty seconds without heartbeats being taken count as silence, so the held-back client is
    // closed.
    moveClock(20s);
    // Reading now would let the relay catch up; first see it gone from the count.
    bool gone = false;
    // Polls for up to five seconds (250 × 20 ms) for the connection count to reach zero.
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = metric(metrics(), "tarvolin_relay_connections") == 0;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_TRUE(v->closedByRelay(30s));
}

TEST_F(RelayServerLoop, OnlyApprovedPartiesMayAnnounceLargeFrames) {
    start();
    // Headers alone: a relay that reserved the payloads would wait for them.
    const auto header = [](std::uint8_t type, std::uint64_t session, std::uint32_t length) {
        // Builds only the header bytes, with the announced length, and no payload.
        std::vector<std::uint8_t> bytes(kFrameHeaderSize);
        encodeHeader(type, session, length,
                     std::span<std::uint8_t, kFrameHeaderSize>(bytes.data(), kFrameHeaderSize));
        return bytes;
    };
    auto stranger = connect();
    // A client that never said Hello announces 2 097 152 bytes and is closed without the payload
    // being sent.
    ASSERT_TRUE(stranger->sendBytes(header(19, 5, 2'097'152)));
    EXPECT_TRUE(stranger->closedByRelay());
    auto idleViewer = viewer();
    // A Viewer outside any session announces 1 048 576 bytes and is closed the same way.
    ASSERT_TRUE(idleViewer->sendBytes(header(17, 5, 1'048'576)));
    EXPECT_TRUE(idleViewer->closedByRelay());

    // In an approved session the same frame is forwarded.
    auto [h, registered] = host();
    auto v = viewer();
    ASSERT_TRUE(v->send(request(registered, registered.sessionCode)));
    const auto offer = h->next();
    ASSERT_TRUE(offer && offer->is(MessageType::SessionOffer));
    ASSERT_TRUE(h->send(encode(ApprovalDecision{true, false}, offer->sessionId)));
    ASSERT_TRUE(h->next() && v->next() && v->next());
    // 1 048 568 bytes plus 8 gives exactly the 1 048 576 that the idle Viewer was refused.
    const std::vector<std::uint8_t> unit(1'048'568, 3);
    ASSERT_TRUE(h->send(encode(VideoAccessUnit{1, unit}, offer->sessionId)));
    const auto video = v->next();
    ASSERT_TRUE(video && video->is(MessageType::VideoAccessUnit));
    EXPECT_EQ(video->payload.size(), 1'048'576u);
}

TEST_F(RelayServerLoop, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    start({.maxConnections = 2});
    auto a = viewer();
    auto b = viewer();
    // The third connection is refused while two are open, so connect throws.
    EXPECT_THROW(connect(), std::runtime_error);
    a.reset();
    // The place is free again once the relay has seen the first one go.
    std::unique_ptr<RawRelayClient> c;
    // Tries for up to two seconds (100 × 20 ms), since the relay must first see a close before it
    // frees the place.
    for (int i = 0; i < 100 && !c; ++i) {
        try {
            c = connect();
        } catch (const std::runtime_error&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->helloAsViewer());
    EXPECT_GE(metric(metrics(), "tarvolin_relay_connections_refused_total"), 1);
}

TEST_F(RelayServerLoop, ListensOnIPv4AndIPv6WhenNoAddressIsGiven) {
    start({}, true);
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        // One client over each family, on the same port.
        RawRelayClient c(server->port(), certificates.caFile(), true, address);
        EXPECT_TRUE(c.helloAsViewer());
    }
}

TEST_F(RelayServerLoop, MetricsEndpointServesPrometheusTextAndNothingElse) {
    start();
    auto v = viewer();
    const std::string text = metrics();
    // The response must begin with the 200 status line.
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_EQ(metric(text, "tarvolin_relay_connections"), 1);
    EXPECT_EQ(metric(text, "tarvolin_relay_viewers_ready_total"), 1);
    EXPECT_NE(text.find("# TYPE tarvolin_relay_sessions_ended_total counter"), std::string::npos);
    // Any other path gets a 404.
    EXPECT_EQ(httpGet(*server->metricsPort(), "/other").rfind("HTTP/1.1 404", 0), 0u);
}

}  // namespace
}  // namespace tarvolin::remote::relay
