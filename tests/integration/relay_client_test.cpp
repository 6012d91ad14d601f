// The relay client (TLS channel, client loop, mailbox, device proof) against a
// scriptable TLS peer on loopback.
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "relay/client_loop.h"
#include "relay/client_mailbox.h"
#include "relay/device_proof.h"
#include "relay/messages.h"
#include "relay/tls_client.h"
#include "support/tls_test_peer.h"

namespace tarvolin::remote {
namespace {

using namespace std::chrono_literals;
using session::ClientLoop;
using session::ClientMailbox;
using test::CertificateKind;
using test::PeerConnection;
using test::RelayScript;
using test::TlsTestPeer;

// Polls the predicate every 2 ms on the real steady clock, not on a ManualClock. Returns false
// once the timeout, 10 s by default, has passed without success.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Builds an identity from a 32-byte key filled with seed, so equal seeds give equal identities.
std::shared_ptr<const device::Identity> makeIdentity(std::uint8_t seed) {
    std::array<std::uint8_t, 32> key{};
    key.fill(seed);
    return std::make_shared<const device::Identity>(key);
}

// Messages the peer received, for the test thread to look at.
struct Recorder {
    std::mutex mutex;
    std::vector<RelayMessage> messages;
    // Stores a clone under the lock, because the peer thread adds messages while the test thread
    // counts them.
    void add(const RelayMessage& m) {
        std::lock_guard lock(mutex);
        messages.push_back(m.clone());
    }
    std::size_t count(MessageType type) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
                                                      [&](const RelayMessage& m) { return m.is(type); }));
    }
};

class RelayClient : public testing::Test {
protected:
    // Builds the endpoint from the given host, the peer's port and the test CA file; the host
    // defaults to "localhost".
    RelayEndpoint endpoint(const TlsTestPeer& peer, std::string host = "localhost") const {
        return {std::move(host), peer.port(), certificates.caFile().string()};
    }
    // Drains the inbound queue until count messages have arrived, the mailbox closes, or 10 s
    // pass. It can return fewer or more than count, so callers check the size.
    static std::vector<RelayMessage> waitForInbound(ClientMailbox& mailbox, std::size_t count) {
        std::vector<RelayMessage> all;
        eventually([&] {
            for (RelayMessage& m : mailbox.takeInbound()) {
                all.push_back(std::move(m));
            }
            return all.size() >= count || mailbox.status().closed;
        });
        return all;
    }
    // Returns "(still open)" if the mailbox does not close within 10 s; otherwise the error it
    // closed with, which is empty after abandon.
    static std::string closedWith(ClientMailbox& mailbox) {
        if (!eventually([&] { return mailbox.status().closed; })) {
            return "(still open)";
        }
        return mailbox.status().error;
    }

    test::TestCertificates certificates;
};

TEST_F(RelayClient, ViewerConnectsByNameOrIpLiteralAndSendsServerNameOnlyForNames) {
    struct Case {
        std::string listen;
        std::string host;
        std::string serverName;
    };
    // A host name is sent as the TLS server name. IPv4 and IPv6 literals must send none, which the
    // peer records as an empty string.
    const Case cases[] = {{"127.0.0.1", "localhost", "localhost"},
                          {"127.0.0.1", "127.0.0.1", ""},
                          {"::1", "::1", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // The peer listens on each case's own address, so the ::1 case really goes over IPv6.
        TlsTestPeer peer(certificates, {.listenAddress = c.listen});
        ClientLoop loop(endpoint(peer, c.host));
        auto mailbox = ClientMailbox::createViewer(loop);
        const auto inbound = waitForInbound(*mailbox, 1);
        ASSERT_EQ(inbound.size(), 1u) << mailbox->status().error;
        EXPECT_TRUE(inbound[0].is(MessageType::ViewerReady));
        const auto status = mailbox->status();
        EXPECT_TRUE(status.connected);
        EXPECT_TRUE(status.namedRequest);
        EXPECT_EQ(peer.lastServerName(), c.serverName);
        // Abandons the mailbox before the loop and peer of this iteration are destroyed.
        mailbox->abandon();
    }
}

// Each case must close with the handshake failure prefix and an OpenSSL "certificate verify
// failed" reason.
TEST_F(RelayClient, RefusesCertificatesThatDoNotNameTheHostOrAreNotTrusted) {
    struct Case {
        const char* name;
        CertificateKind kind;
        std::string host;
        bool useCa;
    };
    const Case cases[] = {
        {"name only in the common name", CertificateKind::CommonNameOnly, "localhost", true},
        {"wrong name", CertificateKind::WrongName, "localhost", true},
        {"wrong IP", CertificateKind::WrongName, "127.0.0.1", true},
        // Without --ca the system store is used, which does not know the test CA.
        {"system store only", CertificateKind::Good, "localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestPeer peer(certificates, {.certificate = c.kind});
        RelayEndpoint relay = endpoint(peer, c.host);
        if (!c.useCa) {
            // An empty caFile means no --ca, so verification uses the system store.
            relay.caFile.clear();
        }
        ClientLoop loop(relay);
        auto mailbox = ClientMailbox::createViewer(loop);
        const std::string error = closedWith(*mailbox);
        // rfind with position 0 tests whether the text starts with the prefix.
        EXPECT_EQ(error.rfind("TLS handshake or certificate verification failed: ", 0), 0u) << error;
        EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
        mailbox->abandon();
    }
}

TEST_F(RelayClient, UnreadableCaFileEndsTheConnectionWithItsText) {
    TlsTestPeer peer(certificates, {});
    RelayEndpoint relay = endpoint(peer);
    relay.caFile = "/nonexistent/ca.pem";
    ClientLoop loop(relay);
    auto mailbox = ClientMailbox::createViewer(loop);
    // The CA file is read when connecting, so the failure shows up as the mailbox's close reason.
    EXPECT_EQ(closedWith(*mailbox).rfind("Loading the configured CA: ", 0), 0u);
    mailbox->abandon();
}

// A peer that does not negotiate the named-request protocol still serves a Viewer, and status
// reports namedRequest false.
TEST_F(RelayClient, RelayWithoutTheApplicationProtocolStillWorksWithTheFlagOff) {
    TlsTestPeer peer(certificates, {.negotiateNamedRequest = false});
    ClientLoop loop(endpoint(peer));
    auto mailbox = ClientMailbox::createViewer(loop);
    ASSERT_EQ(waitForInbound(*mailbox, 1).size(), 1u);
    EXPECT_FALSE(mailbox->status().namedRequest);
    // A named request is then refused on the way out instead of being cut by the Relay.
    EXPECT_TRUE(eventually([&] { return mailbox->status().connected; }));
    mailbox->send(encode(ConnectRequest{123'456'789, 1, {640, 480, 500'000, 10}, "Ali"}));
    EXPECT_EQ(closedWith(*mailbox), "Named request protocol was not negotiated");
    mailbox->abandon();
}

TEST_F(RelayClient, ConnectTakesTheNextAddressWhenTheFirstRefusesWithinTheDeadline) {
    TlsTestPeer peer(certificates, {});
    // A port with nobody listening: bind, note it, close.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 lets the kernel pick a free port and getsockname reads it back. After
    // close, nothing listens on that port.
    sockaddr_in closed{};
    closed.sin_family = AF_INET;
    closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof closed;
    ::bind(probe, reinterpret_cast<sockaddr*>(&closed), sizeof closed);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&closed), &length);
    ::close(probe);

    // The peer's resolved address is copied, given the closed port and put first, so the connector
    // hits the refused address before the peer.
    std::vector<SocketAddress> addresses = resolveRelay("127.0.0.1", peer.port());
    SocketAddress refused = addresses.front();
    // The whole sockaddr_in, port included, replaces the start of the copied address.
    std::memcpy(&refused.address, &closed, sizeof closed);
    addresses.insert(addresses.begin(), refused);

    // The manual clock stands still, so the connect deadline cannot pass while step is called
    // repeatedly.
    ManualClock clock;
    TcpConnector connector(addresses, clock.now());
    UniqueFd socket;
    EXPECT_TRUE(eventually([&] {
        socket = connector.step(clock.now());
        return socket.valid();
    }));
    EXPECT_TRUE(eventually([&] { return peer.accepted() == 1; }));

    // Past the deadline nothing more is tried.
    TcpConnector late(addresses, clock.now());
    // 4 s on the manual clock is already past the connect deadline, so the first step throws a
    // time-out before any address is tried.
    clock.advance(4s);
    try {
        late.step(clock.now());
        ADD_FAILURE() << "no time-out";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TCP connection timed out");
    }
    // Every address refused.
    TcpConnector none({refused}, clock.now());
    // With only the refused address, step returns an invalid socket until the refusal is seen,
    // then throws "TCP connection failed".
    EXPECT_TRUE(eventually([&] {
        try {
            none.step(clock.now());
            return false;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "TCP connection failed");
            return true;
        }
    }));
}

// The peer never completes the handshake. At 4.999 s after the TCP connect the connection is still
// open; at exactly 5.000 s it closes.
TEST_F(RelayClient, HandshakeTimesOutFiveSecondsAfterTheTcpConnect) {
    TlsTestPeer peer(certificates, {.completeHandshake = false});
    ManualClock clock;
    ClientLoop loop(endpoint(peer), clock);
    auto mailbox = ClientMailbox::createViewer(loop);
    ASSERT_TRUE(eventually([&] { return peer.handshakesStarted() == 1; }));
    clock.advance(4999ms);
    // The real sleep lets the loop thread run several passes while the manual clock reads 4.999 s.
    std::this_thread::sleep_for(20ms);  // a few passes at 4.999 s: still waiting
    EXPECT_FALSE(mailbox->status().closed);
    clock.advance(1ms);
    EXPECT_EQ(closedWith(*mailbox), "TLS handshake timed out");
    mailbox->abandon();
}

// Heartbeat replies are off. The last inbound message restarts the silence timer: the connection
// is still open at 7.999 s and closes at 8.000 s.
TEST_F(RelayClient, SilentRelayEndsTheConnectionAfterEightSeconds) {
    TlsTestPeer peer(certificates, {.behaviour = [](PeerConnection& c) {
                                        serveLikeRelay(c, {.answerHeartbeats = false});
                                    }});
    ManualClock clock;
    ClientLoop loop(endpoint(peer), clock);
    auto mailbox = ClientMailbox::createViewer(loop);
    ASSERT_EQ(waitForInbound(*mailbox, 1).size(), 1u);  // ViewerReady resets the silence
    clock.advance(7999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(mailbox->status().closed);
    clock.advance(1ms);
    EXPECT_EQ(closedWith(*mailbox), "Relay heartbeat timed out");
    mailbox->abandon();
}

// The first heartbeat goes out right after connecting. The next one is due at exactly 1.5 s, not
// at 1.499 s.
TEST_F(RelayClient, HeartbeatsRunEveryInstantOfOnePointFiveSecondsAndMeasureRoundTrip) {
    Recorder recorder;
    TlsTestPeer peer(certificates, {.behaviour = [&](PeerConnection& c) {
                                        serveLikeRelay(c, {.onMessage = [&](PeerConnection&, const RelayMessage& m) {
                                                               recorder.add(m);
                                                           }});
                                    }});
    ManualClock clock;
    ClientLoop loop(endpoint(peer), clock);
    auto mailbox = ClientMailbox::createViewer(loop);
    ASSERT_TRUE(eventually([&] { return recorder.count(MessageType::Heartbeat) == 1; }));
    clock.advance(1499ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(recorder.count(MessageType::Heartbeat), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return recorder.count(MessageType::Heartbeat) == 2; }));
    // The replies keep the connection alive well past 8 s.
    for (int i = 0; i < 6; ++i) {
        clock.advance(1500ms);
        // Each further 1.5 s adds exactly one heartbeat, and bytesReceived must reach 28 bytes per
        // heartbeat so far, for example 84 after three. This shows replies keep arriving.
        ASSERT_TRUE(eventually([&] { return recorder.count(MessageType::Heartbeat) == 3u + i; }));
        ASSERT_TRUE(eventually([&] { return mailbox->status().bytesReceived >= 28u * (3 + i); }));
    }
    EXPECT_FALSE(mailbox->status().closed);
    mailbox->abandon();
}

// Each scripted conversation must close the client with the given error.
TEST_F(RelayClient, DeviceChallengeConversationsThatEndTheConnection) {
    struct Case {
        const char* name;
        bool host;
        std::function<void(PeerConnection&)> behaviour;
        const char* error;
    };
    // The challenge carries a default-constructed DeviceChallenge.
    const auto challenge = [](PeerConnection& c) { c.send(encode(DeviceChallenge{})); };
    const Case cases[] = {
        {"challenge to a Viewer", false,
         [&](PeerConnection& c) {
             // The peer first takes the client's opening message, then challenges.
             c.receive(5s);
             challenge(c);
             c.waitForClose(5s);
         },
         "Unexpected device challenge"},
        {"second challenge to a Host", true,
         [&](PeerConnection& c) {
             c.receive(5s);
             challenge(c);
             c.receive(5s);  // heartbeat or proof
             challenge(c);
             c.waitForClose(5s);
         },
         "Unexpected device challenge"},
        {"registered without a challenge", true,
         [](PeerConnection& c) {
             c.receive(5s);
             c.send(encode(HostRegistered{123'456'789, 1, 300}));
             c.waitForClose(5s);
         },
         "Relay omitted the device proof exchange"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestPeer peer(certificates, {.behaviour = c.behaviour});
        std::unique_ptr<ClientLoop> loop;
        std::shared_ptr<ClientMailbox> mailbox;
        if (c.host) {
            // A Host mailbox is built from the endpoint itself, while a Viewer mailbox needs a
            // ClientLoop that outlives it; loop holds that loop for the Viewer case.
            mailbox = ClientMailbox::createHost(endpoint(peer), makeIdentity(7));
        } else {
            loop = std::make_unique<ClientLoop>(endpoint(peer));
            mailbox = ClientMailbox::createViewer(*loop);
        }
        EXPECT_EQ(closedWith(*mailbox), c.error);
        mailbox->abandon();
    }
}

// Two connections with one identity receive the same challenge from the peer, yet must send
// different proofs.
TEST_F(RelayClient, HostProvesItsIdentityBoundToEachTlsSession) {
    Recorder recorder;
    TlsTestPeer peer(certificates, {.behaviour = [&](PeerConnection& c) {
                                        serveLikeRelay(c, {.onMessage = [&](PeerConnection&, const RelayMessage& m) {
                                                               recorder.add(m);
                                                           }});
                                    }});
    const auto identity = makeIdentity(42);
    for (int connection = 0; connection < 2; ++connection) {
        auto mailbox = ClientMailbox::createHost(endpoint(peer), identity);
        const auto inbound = waitForInbound(*mailbox, 1);
        ASSERT_EQ(inbound.size(), 1u) << mailbox->status().error;
        const auto registered = decodeAs<HostRegistered>(inbound[0]);
        // The registration echoes the identity's device number and the session code the scripted
        // peer hands out.
        EXPECT_EQ(registered.deviceNumber, identity->deviceNumber());
        EXPECT_EQ(registered.sessionCode, 12'345'678u);
        mailbox->abandon();
    }
    // The peer sends the same challenge every time; the bindings differ, so do the proofs.
    std::lock_guard lock(recorder.mutex);
    std::vector<std::vector<std::uint8_t>> proofs;
    for (const RelayMessage& m : recorder.messages) {
        if (m.is(MessageType::DeviceProof)) {
            proofs.push_back(m.payload);
        }
    }
    ASSERT_EQ(proofs.size(), 2u);
    EXPECT_NE(proofs[0], proofs[1]);
}

// 129 small messages must overflow the inbound queue by count. Three video units of 1,048,596
// encoded bytes each total 3,145,788 bytes, above 3,145,728, and must overflow it by size.
TEST_F(RelayClient, InboundQueueLimitEndsTheConnection) {
    struct Case {
        const char* name;
        int count;
        std::size_t payload;  // 0: RequestFailed, else a VideoAccessUnit of that size
    };
    const Case cases[] = {{"129 messages", 129, 0}, {"over 3 MiB", 3, 1'048'568}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestPeer peer(certificates, {.behaviour = [&](PeerConnection& connection) {
                                            connection.receive(5s);
                                            const std::vector<std::uint8_t> data(
                                                c.payload > 0 ? c.payload : 1, 0);
                                            for (int i = 0; i < c.count; ++i) {
                                                connection.send(
                                                    c.payload == 0
                                                        ? encode(RequestFailed{4})
                                                        : encode(VideoAccessUnit{1, data}, 5));
                                            }
                                            connection.waitForClose(5s);
                                        }});
        ClientLoop loop(endpoint(peer));
        auto mailbox = ClientMailbox::createViewer(loop);
        EXPECT_EQ(closedWith(*mailbox), "Inbound application queue limit reached");
        mailbox->abandon();
    }
}

TEST_F(RelayClient, OutboundQueueHoldsMessagesUntilConnectedThenRefusesPastItsLimits) {
    // The handshake never completes, so everything sent stays in the outbound queue.
    TlsTestPeer peer(certificates, {.completeHandshake = false});
    ClientLoop loop(endpoint(peer));
    auto mailbox = ClientMailbox::createViewer(loop);
    // 128 messages fit and the 129th is refused by count.
    for (int i = 0; i < 128; ++i) {
        ASSERT_TRUE(mailbox->send(encode(EndSession{}, 5)));
    }
    EXPECT_FALSE(mailbox->send(encode(EndSession{}, 5)));
    EXPECT_FALSE(mailbox->send(RelayMessage(MessageType::EndSession, 0)));  // invalid
    // Cancelling session 5 drops everything queued for it, taking the byte count back to 0.
    mailbox->cancel(5);
    EXPECT_EQ(mailbox->status().queuedBytes, 0u);
    const std::vector<std::uint8_t> video(1'048'568, 1);
    EXPECT_TRUE(mailbox->send(encode(VideoAccessUnit{1, video}, 5)));
    EXPECT_TRUE(mailbox->send(encode(VideoAccessUnit{1, video}, 5)));
    // 3,145,728 - 2 x 1,048,596 leaves room for exactly 1,048,508 bytes of video data.
    EXPECT_FALSE(mailbox->send(encode(VideoAccessUnit{1, std::span(video).first(1'048'509)}, 5)));
    // Each unit's encoded size is its data plus 28 bytes: 1,048,508 + 28 = 1,048,536, and with 2 ×
    // 1,048,596 this is exactly 3,145,728. One byte more is refused, and so is any further
    // message.
    EXPECT_TRUE(mailbox->send(encode(VideoAccessUnit{1, std::span(video).first(1'048'508)}, 5)));
    EXPECT_FALSE(mailbox->send(encode(Heartbeat{1})));
    EXPECT_EQ(mailbox->status().queuedBytes, 3'145'728u);
    EXPECT_EQ(mailbox->status().peakQueuedBytes, 3'145'728u);
    mailbox->abandon();
    // abandon closes the mailbox with an empty error, and sends after closing are refused.
    EXPECT_EQ(closedWith(*mailbox), "");
    EXPECT_FALSE(mailbox->send(encode(Heartbeat{1})));
}

// Queued pointer moves of one session merge into the latest until another event is queued. cancel
// with a type drops only that type for the session.
TEST_F(RelayClient, PointerMovesCoalesceUntilAnotherEventAndCancelDropsOneType) {
    Recorder recorder;
    TlsTestPeer peer(certificates,
                     {.acceptDelay = 300ms, .behaviour = [&](PeerConnection& c) {
                          serveLikeRelay(c, {.onMessage = [&](PeerConnection&, const RelayMessage& m) {
                                                 recorder.add(m);
                                             }});
                      }});
    ClientLoop loop(endpoint(peer));
    auto mailbox = ClientMailbox::createViewer(loop);
    const auto move = [](std::uint16_t x) {
        return encode(InputEventMessage{{InputEventKind::PointerMove, x, 7, 0}}, 9);
    };
    for (std::uint16_t x = 1; x <= 10; ++x) {
        ASSERT_TRUE(mailbox->send(move(x)));
    }
    // Ten moves occupy 27 bytes, the size of one input event message, because only the move to x =
    // 10 remains.
    EXPECT_EQ(mailbox->status().queuedBytes, 27u);
    // The button event ends the run of moves, so moves 11 and 12 after it merge into one move with
    // x = 12.
    ASSERT_TRUE(mailbox->send(encode(InputEventMessage{{InputEventKind::Button, 10, 7, 1}}, 9)));
    ASSERT_TRUE(mailbox->send(move(11)));
    ASSERT_TRUE(mailbox->send(move(12)));
    // Pointer moves of another session are not merged into this one's.
    ASSERT_TRUE(mailbox->send(encode(InputEventMessage{{InputEventKind::PointerMove, 99, 7, 0}}, 8)));
    const std::vector<std::uint8_t> unit{0, 0, 0, 1, 0x65};
    ASSERT_TRUE(mailbox->send(encode(VideoAccessUnit{1, unit}, 9)));
    ASSERT_TRUE(mailbox->send(encode(ViewState{1, true}, 9)));
    mailbox->cancel(9, static_cast<std::uint8_t>(MessageType::VideoAccessUnit));
    // Still unconnected here, so every message above was judged while queued.
    EXPECT_FALSE(mailbox->status().connected);

    // ViewState is queued last, so once it has arrived every input event before it has been
    // recorded.
    ASSERT_TRUE(eventually([&] { return recorder.count(MessageType::ViewState) == 1; }));
    std::vector<std::string> seen;
    {
        std::lock_guard lock(recorder.mutex);
        for (const RelayMessage& m : recorder.messages) {
            if (m.is(MessageType::InputEvent)) {
                const auto e = decodeAs<InputEventMessage>(m).event;
                seen.push_back(std::to_string(m.sessionId) + ":" +
                               std::to_string(static_cast<int>(e.kind)) + "@" + std::to_string(e.a));
            }
        }
    }
    // Each entry reads "session:kind@x", with kind 0 for PointerMove and 2 for Button. The
    // cancelled video unit never reaches the peer.
    EXPECT_EQ(seen, (std::vector<std::string>{"9:0@10", "9:2@10", "9:0@12", "8:0@99"}));
    EXPECT_EQ(recorder.count(MessageType::VideoAccessUnit), 0u);
    mailbox->abandon();
}

// The peer stalls the first connection's handshake. Abandoning that mailbox must close only the
// stalled connection, while the second mailbox on the same loop connects normally.
TEST_F(RelayClient, AbandonWhileConnectingLeavesOtherConnectionsAlone) {
    TlsTestPeer peer(certificates, {.stallConnections = 1});
    ClientLoop loop(endpoint(peer));
    auto first = ClientMailbox::createViewer(loop);
    ASSERT_TRUE(eventually([&] { return peer.handshakesStarted() == 1; }));
    auto second = ClientMailbox::createViewer(loop);
    first->abandon();
    EXPECT_EQ(closedWith(*first), "");
    EXPECT_TRUE(eventually([&] { return peer.stalledClosed() == 1; }));
    ASSERT_EQ(waitForInbound(*second, 1).size(), 1u);
    EXPECT_TRUE(second->status().connected);
    EXPECT_FALSE(second->status().closed);
    second->abandon();
}

// Building a Viewer mailbox with an identity throws invalid_argument.
TEST(ClientMailboxRules, OnlyTheHostCarriesAnIdentity) {
    std::array<std::uint8_t, 32> key{};
    const auto identity = std::make_shared<const device::Identity>(key);
    try {
        ClientMailbox mailbox(ClientRole::Viewer, identity);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Only the Host can register a device identity");
    }
}

}  // namespace
}  // namespace tarvolin::remote
