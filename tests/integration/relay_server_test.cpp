// The Tarvolin.Remote.Relay executable as its own process, on loopback, against
// the real client loop and mailboxes: every conversation a Host and a Viewer
// have through it, and raw TLS clients for what a correct client never sends.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "relay/client_loop.h"
#include "relay/client_mailbox.h"
#include "relay/device_proof.h"
#include "relay/framing.h"
#include "relay/messages.h"
#include "relay_server_test_client.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/tls_test_peer.h"

#ifndef TARVOLIN_RELAY_EXECUTABLE
#error "TARVOLIN_RELAY_EXECUTABLE must name the built relay server"
#endif

namespace tarvolin::remote {
namespace {

using namespace std::chrono_literals;
using session::ClientLoop;
using session::ClientMailbox;
using test::RawRelayClient;
using test::testIdentity;
using test::testStream;

// Drives the relay server binary end to end. Each fixture test launches it on loopback with port
// 0, reads the chosen port from its first stdout line, then connects Host and Viewer mailboxes
// (wrapped in Party) and plays out one conversation while asserting what each side receives. Party
// collects inbound messages, so a test can wait for one type while others wait their turn.
// `eventually` is the polling loop behind every wait, bounded by kWait unless a call passes its
// own timeout. TearDown destroys the client loop before stopping the relay and expects exit code
// 0, so tests that stop the relay themselves reset `relay` first. The last test runs the binary
// without the fixture to check exit codes and messages for bad command lines.
constexpr auto kWait = 10s;

// Polls the predicate every 2 ms until it returns true or the deadline passes. The predicate runs
// at least once, even with a zero timeout, and the deadline is checked only after a false result,
// so a success found just after the deadline still counts. Several callers ignore the result and
// check state afterwards instead.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = kWait) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A mailbox and what it has received so far.
struct Party {
    std::shared_ptr<ClientMailbox> mailbox;
    std::vector<RelayMessage> received;

    ~Party() {
        if (mailbox) {
            mailbox->abandon();
        }
    }
    // Moves everything the mailbox has received into received in arrival order, so later searches
    // see messages in the order the relay delivered them.
    void drain() {
        for (RelayMessage& m : mailbox->takeInbound()) {
            received.push_back(std::move(m));
        }
    }
    // Waits for the next message of `type` (earlier ones of other types stay).
    std::optional<RelayMessage> await(MessageType type, std::chrono::milliseconds timeout = kWait) {
        std::optional<RelayMessage> found;
        eventually(
            [&] {
                drain();
                const auto it = std::find_if(received.begin(), received.end(),
                                             [&](const RelayMessage& m) { return m.is(type); });
                // Only the first match is taken; later messages of the same type stay for the next
                // await.
                if (it != received.end()) {
                    found = std::move(*it);
                    received.erase(it);
                    return true;
                }
                // A closed mailbox will receive nothing more, so the wait ends at once with found
                // still empty instead of running out the full timeout.
                return mailbox->status().closed;
            },
            timeout);
        return found;
    }
    // Retries until the mailbox accepts or kWait passes; each attempt passes a fresh clone,
    // leaving message itself unchanged for the next try.
    bool send(RelayMessage&& message) {
        return eventually([&] { return mailbox->send(message.clone()); });
    }
};

// Fixture owning one relay child process and one ClientLoop; start must run before any helper,
// since port, endpoint and loop are only set there.
class RelayServerProcess : public testing::Test {
  protected:
    void start(std::vector<std::string> extra = {}) {
        auto [readEnd, writeEnd] = test::makePipe();
        test::ChildOptions options;
        options.arguments = {TARVOLIN_RELAY_EXECUTABLE,
                             "--listen",
                             "127.0.0.1",
                             "--port",
                             "0",
                             "--cert",
                             certificates.certificateFile(test::CertificateKind::Good).string(),
                             "--key",
                             certificates.keyFile().string()};
        options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
        // Maps the pipe's write end onto the child's descriptor 1, its standard output.
        options.descriptors = {{writeEnd.get(), 1}};
        options.outputFile = log;
        relay = std::make_unique<test::ChildProcess>(options);
        // The parent's copy of the write end is closed so that, if the relay exits before writing,
        // the pipe has no writer left and readLine sees end of file instead of waiting out kWait.
        writeEnd.reset();
        const auto line = test::readLine(readEnd.get(), kWait);
        // On failure the relay's log is printed to show why no line came.
        ASSERT_TRUE(line) << logText();
        ASSERT_EQ(line->rfind("Listening on port ", 0), 0u) << *line;
        port = static_cast<std::uint16_t>(std::stoi(line->substr(18)));
        // The read end is kept for the fixture's lifetime so the relay's stdout keeps a reader
        // after this first line.
        stdoutPipe = std::move(readEnd);
        // The loop needs the port just read, through endpoint, so it is built last. Viewers attach
        // to it, while Hosts get their mailbox from endpoint directly.
        loop = std::make_unique<ClientLoop>(endpoint());
    }
    // Tests destroy their Parties first, as locals; then the loop goes, and only after that is the
    // relay stopped and expected to exit with 0. Tests that stop the relay themselves reset relay
    // so it is not stopped twice.
    void TearDown() override {
        loop.reset();
        if (relay) {
            EXPECT_EQ(relay->stop(), 0) << logText();
        }
    }

    // Loopback address, the port read in start, and the CA file that validates the relay's
    // certificate.
    RelayEndpoint endpoint() const { return {"127.0.0.1", port, certificates.caFile().string()}; }
    std::string logText() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Attaches a Viewer to the shared loop and waits for the relay's ViewerReady. On failure the
    // mailbox error is reported, but the Party is still returned.
    std::unique_ptr<Party> viewer() {
        auto p = std::make_unique<Party>();
        p->mailbox = ClientMailbox::createViewer(*loop);
        EXPECT_TRUE(p->await(MessageType::ViewerReady)) << p->mailbox->status().error;
        return p;
    }
    // Connects a Host whose identity comes from seed and waits for HostRegistered. When registered
    // is given, fills it and checks that the relay assigned the identity's own device number.
    // Equal seeds give the same device, which the DeviceInUse test relies on; other tests use
    // distinct seeds per Host.
    std::unique_ptr<Party> host(std::uint8_t seed, HostRegistered* registered = nullptr) {
        auto p = std::make_unique<Party>();
        const auto identity = testIdentity(seed);
        p->mailbox = ClientMailbox::createHost(endpoint(), identity);
        const auto m = p->await(MessageType::HostRegistered);
        EXPECT_TRUE(m) << p->mailbox->status().error;
        if (m && registered != nullptr) {
            *registered = decodeAs<HostRegistered>(*m);
            EXPECT_EQ(registered->deviceNumber, identity->deviceNumber());
        }
        return p;
    }
    // A ConnectRequest for the registered device and code with the test stream; the name defaults
    // to empty.
    static RelayMessage request(const HostRegistered& h, std::string name = {}) {
        return encode(ConnectRequest{h.deviceNumber, h.sessionCode, testStream(), std::move(name)});
    }

    // A Viewer's request offered to the Host: the session id.
    std::uint64_t offer(Party& h, Party& v, const HostRegistered& registered) {
        EXPECT_TRUE(v.send(request(registered, "Ayşe Yılmaz")));
        const auto toHost = h.await(MessageType::SessionOffer);
        const auto toViewer = v.await(MessageType::SessionOffer);
        // Returning 0 after a non-fatal failure lets the caller go on, so later waits fail or time
        // out instead of the test stopping here.
        if (!toHost || !toViewer) {
            ADD_FAILURE() << "no offer";
            return 0;
        }
        // Both sides must see one session id, and it must be nonzero, which also keeps it apart
        // from the 0 a failed offer returns.
        EXPECT_EQ(toHost->sessionId, toViewer->sessionId);
        EXPECT_NE(toHost->sessionId, 0u);
        EXPECT_EQ(decodeAs<SessionOffer>(*toHost).operatorName, "Ayşe Yılmaz");
        EXPECT_TRUE(toViewer->payload.empty());
        return toHost->sessionId;
    }
    // Offers, approves with control granted, waits for both sides to hear SessionActive, and
    // returns the session id.
    std::uint64_t activeSession(Party& h, Party& v, const HostRegistered& registered) {
        const std::uint64_t id = offer(h, v, registered);
        EXPECT_TRUE(h.send(encode(ApprovalDecision{true, true}, id)));
        EXPECT_TRUE(h.await(MessageType::SessionActive));
        EXPECT_TRUE(v.await(MessageType::SessionActive));
        return id;
    }
    // Waits for SessionEnded on p and checks its session id and reason. A failed ASSERT only
    // returns from this helper, so the calling test continues.
    static void expectEnded(Party& p, std::uint64_t id, std::uint8_t reason) {
        const auto m = p.await(MessageType::SessionEnded);
        ASSERT_TRUE(m) << p.mailbox->status().error;
        EXPECT_EQ(m->sessionId, id);
        EXPECT_EQ(decodeAs<SessionEnded>(*m).reason, reason);
    }

    test::TestCertificates certificates;
    test::TempDir folder{"tarvolin-relay-server"};
    // Receives the relay's output other than stdout; logText reads it back for failure messages
    // and for the log test.
    std::filesystem::path log = folder / "relay.log";
    std::unique_ptr<test::ChildProcess> relay;
    UniqueFd stdoutPipe;
    // Zero until start reads the announced port.
    std::uint16_t port = 0;
    std::unique_ptr<ClientLoop> loop;
};

TEST_F(RelayServerProcess, ApprovalGrantsControlAsTheHostDecidedWithTheRequestedStream) {
    start();
    // Two rounds, each with its own Host seed, so the second Host is a new device rather than the
    // first one connecting again.
    for (const bool control : {true, false}) {
        SCOPED_TRACE(control ? "with control" : "without control");
        HostRegistered registered;
        auto h = host(control ? 1 : 2, &registered);
        // With no --code-lifetime option, the announced lifetime is 300; the expired-code test
        // passes 1 and sees 1.
        EXPECT_EQ(registered.lifetimeSeconds, 300u);
        // Codes fit in eight decimal digits.
        EXPECT_LE(registered.sessionCode, 99'999'999u);
        auto v = viewer();
        const std::uint64_t id = offer(*h, *v, registered);
        ASSERT_TRUE(h->send(encode(ApprovalDecision{true, control}, id)));
        // Host and Viewer must receive the same SessionActive: the same id, grant flag 1 only when
        // control was approved, and the stream the Viewer requested.
        for (Party* p : {h.get(), v.get()}) {
            const auto active = p->await(MessageType::SessionActive);
            ASSERT_TRUE(active);
            EXPECT_EQ(active->sessionId, id);
            const auto body = decodeAs<SessionActive>(*active);
            EXPECT_EQ(body.grantFlags, control ? 1 : 0);
            EXPECT_EQ(body.stream, testStream());
        }
    }
}

TEST_F(RelayServerProcess, RejectionEndsTheOfferWithReasonTwoToBoth) {
    start();
    HostRegistered registered;
    auto h = host(3, &registered);
    auto v = viewer();
    const std::uint64_t id = offer(*h, *v, registered);
    // Rejecting, whatever the control flag, must end the offered session for both sides with
    // reason 2.
    ASSERT_TRUE(h->send(encode(ApprovalDecision{false, false}, id)));
    expectEnded(*v, id, 2);
    expectEnded(*h, id, 2);
}

TEST_F(RelayServerProcess, EitherSideEndsTheSessionAndBothHearReasonOne) {
    start();
    for (const bool hostEnds : {true, false}) {
        SCOPED_TRACE(hostEnds ? "host ends" : "viewer ends");
        HostRegistered registered;
        auto h = host(hostEnds ? 4 : 5, &registered);
        auto v = viewer();
        const std::uint64_t id = activeSession(*h, *v, registered);
        // The side that sends EndSession alternates per round; both sides must still hear reason
        // 1.
        ASSERT_TRUE((hostEnds ? h : v)->send(encode(EndSession{}, id)));
        expectEnded(*h, id, 1);
        expectEnded(*v, id, 1);
        // The code was used up; a new one serves the next request.
        ASSERT_TRUE(h->send(encode(RenewCode{})));
        const auto renewed = h->await(MessageType::HostRegistered);
        ASSERT_TRUE(renewed);
        // The old code, now used up, is refused with reason 4 even though its Host is still
        // registered; the renewed code then produces a normal offer.
        ASSERT_TRUE(v->send(request(registered)));
        const auto failed = v->await(MessageType::RequestFailed);
        ASSERT_TRUE(failed);
        EXPECT_EQ(decodeAs<RequestFailed>(*failed).reason, 4);
        offer(*h, *v, decodeAs<HostRegistered>(*renewed));
    }
}

TEST_F(RelayServerProcess, APartyThatDisconnectsLeavesItsPeerReasonFive) {
    start();
    for (const bool hostLeaves : {true, false}) {
        SCOPED_TRACE(hostLeaves ? "host leaves" : "viewer leaves");
        HostRegistered registered;
        auto h = host(hostLeaves ? 6 : 7, &registered);
        auto v = viewer();
        const std::uint64_t id = activeSession(*h, *v, registered);
        (hostLeaves ? h : v).reset();
        expectEnded(hostLeaves ? *v : *h, id, 5);
    }
}

TEST_F(RelayServerProcess, OfferUndecidedPastTheOfferTimeoutEndsWithReasonThree) {
    // The Host never answers the offer, so with a timeout of 1 both sides must hear reason 3 well
    // within kWait.
    start({"--offer-timeout", "1"});
    HostRegistered registered;
    auto h = host(8, &registered);
    auto v = viewer();
    const std::uint64_t id = offer(*h, *v, registered);
    expectEnded(*h, id, 3);
    expectEnded(*v, id, 3);
}

TEST_F(RelayServerProcess, ExpiredCodeIsRefusedAndRenewalIssuesAFreshOne) {
    start({"--code-lifetime", "1"});
    HostRegistered registered;
    auto h = host(9, &registered);
    EXPECT_EQ(registered.lifetimeSeconds, 1u);
    auto v = viewer();
    std::this_thread::sleep_for(1100ms);  // the lifetime was shortened to one second
    ASSERT_TRUE(v->send(request(registered)));
    const auto failed = v->await(MessageType::RequestFailed);
    ASSERT_TRUE(failed);
    // Reason 4, the same answer a used-up or wrong code gets in the other tests.
    EXPECT_EQ(decodeAs<RequestFailed>(*failed).reason, 4);
    ASSERT_TRUE(h->send(encode(RenewCode{})));
    const auto renewed = h->await(MessageType::HostRegistered);
    ASSERT_TRUE(renewed);
    // The renewed code works for the same Viewer connection that was just refused.
    ASSERT_TRUE(v->send(request(decodeAs<HostRegistered>(*renewed))));
    EXPECT_TRUE(h->await(MessageType::SessionOffer));
}

TEST_F(RelayServerProcess, SecondConnectionOfADeviceGetsDeviceInUseAndTheFirstKeepsIt) {
    start();
    HostRegistered registered;
    auto first = host(10, &registered);
    auto second = std::make_unique<Party>();
    // Same seed 10 as first, so the relay sees the same device connecting a second time.
    second->mailbox = ClientMailbox::createHost(endpoint(), testIdentity(10));
    // The relay keeps the refused connection open until the Host, having read
    // DeviceInUse, closes it (a close from the relay could lose the message).
    EXPECT_TRUE(second->await(MessageType::DeviceInUse)) << second->mailbox->status().error;
    EXPECT_FALSE(second->mailbox->status().closed);
    // Closing the refused connection must leave the first one registered, which the offer below
    // proves.
    second.reset();
    auto v = viewer();
    offer(*first, *v, registered);
}

TEST_F(RelayServerProcess, ForwardsOneThousandMessagesEachWayInOrderAndUnchanged) {
    start();
    HostRegistered registered;
    auto h = host(11, &registered);
    auto v = viewer();
    const std::uint64_t id = activeSession(*h, *v, registered);
    constexpr int kCount = 1000;
    // 300 payload bytes. Byte 0 carries i truncated to 8 bits, so i = 300 writes 44. The encoded
    // message is also built from i itself, so each expected payload differs.
    std::vector<std::uint8_t> unit(300);
    // Both sides keep taking what arrives while they send: a mailbox holds at
    // most 128 received messages.
    const auto pump = [&] {
        h->drain();
        v->drain();
    };
    // Sends by retrying, draining both Parties before each try, so neither mailbox stays full
    // while its sender waits.
    const auto push = [&](Party& p, const RelayMessage& m) {
        return eventually([&] {
            pump();
            return p.mailbox->send(m.clone());
        });
    };
    // Per i, the Host sends one video unit and the Viewer one view state, with visible true on
    // even i.
    for (int i = 1; i <= kCount; ++i) {
        unit[0] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(push(*h, encode(VideoAccessUnit{static_cast<std::uint64_t>(i), unit}, id)));
        ASSERT_TRUE(push(*v, encode(ViewState{static_cast<std::uint64_t>(i), i % 2 == 0}, id)));
    }
    // Moves every message of type out of p.received into into, keeping their order and leaving
    // other types behind.
    const auto take = [](Party& p, MessageType type, std::vector<RelayMessage>& into) {
        for (auto it = p.received.begin(); it != p.received.end();) {
            if (it->is(type)) {
                into.push_back(std::move(*it));
                it = p.received.erase(it);
            } else {
                ++it;
            }
        }
    };
    std::vector<RelayMessage> video;
    std::vector<RelayMessage> views;
    // The wait's result is not checked; the exact size checks below report both a shortfall and
    // any extra messages.
    eventually([&] {
        pump();
        take(*v, MessageType::VideoAccessUnit, video);
        take(*h, MessageType::ViewState, views);
        return video.size() >= kCount && views.size() >= kCount;
    });
    ASSERT_EQ(video.size(), kCount);
    ASSERT_EQ(views.size(), kCount);
    // Index i - 1 must hold message i, so arrival order, payload and session id are each checked
    // against the sending order.
    for (int i = 1; i <= kCount; ++i) {
        unit[0] = static_cast<std::uint8_t>(i);
        const RelayMessage expected =
            encode(VideoAccessUnit{static_cast<std::uint64_t>(i), unit}, id);
        ASSERT_EQ(video[i - 1].sessionId, id);
        ASSERT_EQ(video[i - 1].payload, expected.payload) << i;
        const auto view = decodeAs<ViewState>(views[i - 1]);
        ASSERT_EQ(view.sequence, static_cast<std::uint64_t>(i));
        ASSERT_EQ(view.visible, i % 2 == 0);
    }
}

TEST_F(RelayServerProcess, AMessageInTheWrongDirectionEndsItsSession) {
    start();
    struct Case {
        const char* name;
        bool fromHost;
        // Builds the offending message once the session id is known, since it only exists after
        // activeSession.
        RelayMessage (*make)(std::uint64_t);
    };
    const Case cases[] = {
        {"InputEvent from the host", true,
         [](std::uint64_t id) {
             return encode(InputEventMessage{{InputEventKind::KeyDown, 30, 0, 0}}, id);
         }},
        {"VideoFormat from the viewer", false,
         [](std::uint64_t id) {
             return encode(VideoFormat{1280, 720, 30}, id);
         }},
        {"ApprovalDecision from the viewer", false,
         [](std::uint64_t id) {
             return encode(ApprovalDecision{true, true}, id);
         }},
    };
    // Seeds 20, 21 and 22, a new device for each case.
    std::uint8_t seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRegistered registered;
        auto h = host(seed++, &registered);
        auto v = viewer();
        const std::uint64_t id = activeSession(*h, *v, registered);
        ASSERT_TRUE((c.fromHost ? h : v)->send(c.make(id)));
        // The session ends with reason 1 for both, as with EndSession, yet neither connection is
        // closed.
        expectEnded(*h, id, 1);
        expectEnded(*v, id, 1);
        EXPECT_FALSE(h->mailbox->status().closed);
        EXPECT_FALSE(v->mailbox->status().closed);
    }
}

TEST_F(RelayServerProcess, MessagesForASessionTheSenderIsNotPartOfGoNowhere) {
    start();
    HostRegistered registered;
    auto h = host(30, &registered);
    auto v = viewer();
    const std::uint64_t id = activeSession(*h, *v, registered);
    // A second Viewer on its own connection, which is no party to session id.
    auto stranger = viewer();
    ASSERT_TRUE(stranger->send(encode(InputEventMessage{{InputEventKind::KeyDown, 30, 0, 0}}, id)));
    ASSERT_TRUE(stranger->send(encode(EndSession{}, id)));
    // The session goes on: what the Viewer sends next still arrives.
    ASSERT_TRUE(v->send(encode(ViewState{1, true}, id)));
    const auto view = h->await(MessageType::ViewState);
    ASSERT_TRUE(view);
    h->drain();
    // Nothing the stranger sent may have reached the Host, neither its input event nor an end of
    // the session.
    for (const RelayMessage& m : h->received) {
        EXPECT_FALSE(m.is(MessageType::InputEvent) || m.is(MessageType::SessionEnded));
    }
}

TEST_F(RelayServerProcess, OperatorNameReachesTheHostOnlyWhenBothNegotiatedIt) {
    start();
    // A Viewer without the protocol can send no name at all: its request is
    // cut to 17 bytes, and a longer one is an invalid frame.
    {
        HostRegistered registered;
        auto h = host(40, &registered);
        // The false argument gives a client without the named-request protocol, as namedRequest
        // confirms.
        RawRelayClient v(port, certificates.caFile(), false);
        ASSERT_FALSE(v.namedRequest());
        ASSERT_TRUE(v.helloAsViewer());
        ASSERT_TRUE(v.send(request(registered)));
        const auto toHost = h->await(MessageType::SessionOffer);
        ASSERT_TRUE(toHost);
        // The Host's offer carries an empty payload, so no name.
        EXPECT_TRUE(toHost->payload.empty());
        RawRelayClient named(port, certificates.caFile(), false);
        ASSERT_TRUE(named.helloAsViewer());
        // A second such Viewer that does send a name must be disconnected.
        ASSERT_TRUE(named.send(request(registered, "Ayşe")));
        EXPECT_TRUE(named.closedByRelay());
    }
    // A Host without the protocol never gets the name a named Viewer sent.
    {
        RawRelayClient h(port, certificates.caFile(), false);
        // A raw Host registers seed 41's identity by hand, likewise without the protocol.
        const auto answer = h.registerHost(*testIdentity(41));
        ASSERT_TRUE(answer && answer->is(MessageType::HostRegistered));
        auto v = viewer();
        // The mailbox Viewer did negotiate named requests, so only the Host's side lacks them.
        ASSERT_TRUE(v->mailbox->status().namedRequest);
        ASSERT_TRUE(v->send(request(decodeAs<HostRegistered>(*answer), "Ayşe Yılmaz")));
        const auto toHost = h.next();
        ASSERT_TRUE(toHost && toHost->is(MessageType::SessionOffer));
        EXPECT_TRUE(toHost->payload.empty());
        EXPECT_TRUE(v->await(MessageType::SessionOffer));
    }
}

TEST_F(RelayServerProcess, AViewerThatStopsReadingEndsTheSessionAsTooSlow) {
    // A slow grace of 1 keeps the wait for the too-slow verdict short.
    start({"--slow-grace", "1"});
    HostRegistered registered;
    auto h = host(80, &registered);
    RawRelayClient v(port, certificates.caFile(), true, "127.0.0.1", 8192);
    ASSERT_TRUE(v.helloAsViewer());
    ASSERT_TRUE(v.send(request(registered)));
    const auto offer = h->await(MessageType::SessionOffer);
    ASSERT_TRUE(offer);
    ASSERT_TRUE(h->send(encode(ApprovalDecision{true, true}, offer->sessionId)));
    ASSERT_TRUE(h->await(MessageType::SessionActive));
    // From here the Viewer reads nothing while the Host streams.
    const std::vector<std::uint8_t> unit(64 * 1024 - 8, 0x42);
    std::optional<RelayMessage> ended;
    std::uint64_t sent = 0;
    eventually(
        [&] {
            // Each round pushes until the mailbox refuses, then drains; the loop ends once
            // SessionEnded has been seen, or after 20 seconds.
            while (h->mailbox->send(encode(VideoAccessUnit{sent, unit}, offer->sessionId))) {
                ++sent;
            }
            h->drain();
            const auto it =
                std::find_if(h->received.begin(), h->received.end(),
                             [](const RelayMessage& m) { return m.is(MessageType::SessionEnded); });
            if (it != h->received.end()) {
                ended = std::move(*it);
            }
            return ended.has_value();
        },
        20s);
    ASSERT_TRUE(ended) << sent << " frames sent; " << h->mailbox->status().error;
    EXPECT_EQ(decodeAs<SessionEnded>(*ended).reason, 6);
    // 8 * 1024 * 1024 divided by 65528 is 128 in integer division, so at least 129 units must have
    // been accepted.
    EXPECT_GT(sent, 8u * 1024 * 1024 / unit.size());  // the queue limit was reached first
    // The Viewer, once it reads again, finds the same news after what was on its way.
    std::optional<RelayMessage> m;
    // Skips every message still queued for the Viewer until SessionEnded; a nullopt from receive
    // ends the loop and fails the assert below.
    do {
        m = v.receive();
    } while (m && !m->is(MessageType::SessionEnded));
    ASSERT_TRUE(m);
    EXPECT_EQ(decodeAs<SessionEnded>(*m).reason, 6);
    // Only the session ended; the Host's connection stays open.
    EXPECT_FALSE(h->mailbox->status().closed);
}

TEST_F(RelayServerProcess, GuessingTheCodeFiveTimesRotatesItAndLocksTheDevice) {
    start();
    HostRegistered registered;
    auto h = host(50, &registered);
    auto v = viewer();
    HostRegistered wrong = registered;
    for (int i = 0; i < 5; ++i) {
        // Tries codes registered+1 through registered+5, wrapped below 100,000,000. For example,
        // 99,999,999 gives 0 to 4, and none equals the real code.
        wrong.sessionCode = (registered.sessionCode + 1 + i) % 100'000'000;
        ASSERT_TRUE(v->send(request(wrong)));
        const auto failed = v->await(MessageType::RequestFailed);
        ASSERT_TRUE(failed);
        EXPECT_EQ(decodeAs<RequestFailed>(*failed).reason, 4);
    }
    // After the fifth failure the Host receives a HostRegistered it never asked for: the same
    // device with a different code.
    const auto rotated = h->await(MessageType::HostRegistered);
    ASSERT_TRUE(rotated);
    const auto fresh = decodeAs<HostRegistered>(*rotated);
    EXPECT_EQ(fresh.deviceNumber, registered.deviceNumber);
    EXPECT_NE(fresh.sessionCode, registered.sessionCode);
    // Both the old and the new code are refused now, and no offer reaches the Host within 300 ms.
    for (const HostRegistered& code : {registered, fresh}) {
        ASSERT_TRUE(v->send(request(code)));
        const auto failed = v->await(MessageType::RequestFailed);
        ASSERT_TRUE(failed);
        EXPECT_EQ(decodeAs<RequestFailed>(*failed).reason, 4);
    }
    EXPECT_FALSE(h->await(MessageType::SessionOffer, 300ms));
}

TEST_F(RelayServerProcess, ClosesConnectionsThatSendWhatNoCorrectClientSends) {
    start();
    const auto frame = [](std::uint8_t type, std::uint64_t session,
                          std::vector<std::uint8_t> payload) {
        return RelayMessage(type, session, std::move(payload));
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Serializes a frame by hand, header then payload, so cases can alter single header bytes in
    // ways encode never would.
    const auto raw = [](const RelayMessage& m) {
        std::vector<std::uint8_t> bytes(kFrameHeaderSize + m.payload.size());
        encodeHeader(m.type, m.sessionId, static_cast<std::uint32_t>(m.payload.size()),
                     std::span<std::uint8_t, kFrameHeaderSize>(bytes.data(), kFrameHeaderSize));
        std::copy(m.payload.begin(), m.payload.end(), bytes.begin() + kFrameHeaderSize);
        return bytes;
    };
    // The three header cases share one type-12 frame with eight zero payload bytes and differ from
    // it only in byte 0, 4 or 7 respectively.
    auto badMagic = raw(frame(12, 0, std::vector<std::uint8_t>(8)));
    badMagic[0] = 'X';
    auto badVersion = raw(frame(12, 0, std::vector<std::uint8_t>(8)));
    badVersion[4] = 2;
    auto badReserved = raw(frame(12, 0, std::vector<std::uint8_t>(8)));
    badReserved[7] = 1;
    cases.push_back({"bad magic", badMagic});
    cases.push_back({"version 2", badVersion});
    cases.push_back({"reserved byte set", badReserved});
    cases.push_back({"type 0", raw(frame(0, 0, {}))});
    cases.push_back({"type 29", raw(frame(29, 0, {}))});
    cases.push_back({"Hello with a session id", raw(frame(1, 5, {2}))});
    cases.push_back({"Hello with role 3", raw(frame(1, 0, {3}))});
    cases.push_back({"Hello as an anonymous Host", raw(frame(1, 0, {1}))});
    cases.push_back({"Heartbeat of 9 bytes", raw(frame(12, 0, std::vector<std::uint8_t>(9)))});
    cases.push_back({"ViewerReady from a client", raw(frame(2, 0, {}))});
    cases.push_back(
        {"ConnectRequest before Hello", raw(request(HostRegistered{123'456'789, 1, 0}))});
    cases.push_back({"DeviceProof before DeviceHello", raw(encode(DeviceProof{}))});
    // Each case gets a fresh connection, since the relay closes the previous one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawRelayClient client(port, certificates.caFile());
        ASSERT_TRUE(client.sendBytes(c.bytes));
        EXPECT_TRUE(client.closedByRelay());
    }
    // A Viewer that sends a Host's message after its Hello is closed too.
    RawRelayClient v(port, certificates.caFile());
    ASSERT_TRUE(v.helloAsViewer());
    ASSERT_TRUE(v.send(encode(RenewCode{})));
    EXPECT_TRUE(v.closedByRelay());
}

TEST_F(RelayServerProcess, RefusesADeviceProofThatDoesNotBindThisConnection) {
    start();
    const auto identity = testIdentity(60);
    struct Case {
        const char* name;
        bool otherBinding;
        bool otherKey;
    };
    // One case signs with another connection's exported binding, the other with seed 61's key
    // instead of seed 60's.
    const Case cases[] = {{"binding of another connection", true, false},
                          {"signature by another key", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawRelayClient client(port, certificates.caFile());
        RawRelayClient other(port, certificates.caFile());
        // DeviceHello names the public key; the relay must answer with a DeviceChallenge, whose
        // payload is signed together with a binding.
        ASSERT_TRUE(client.send(encode(DeviceHello{identity->publicKey()})));
        const auto challenge = client.next();
        ASSERT_TRUE(challenge && challenge->is(MessageType::DeviceChallenge));
        // other exists only to supply the binding of a distinct connection.
        const auto binding = c.otherBinding ? other.exportBinding() : client.exportBinding();
        const auto signer = c.otherKey ? testIdentity(61) : identity;
        ASSERT_TRUE(
            client.send(encode(DeviceProof{signer->signChallenge(challenge->payload, binding)})));
        EXPECT_TRUE(client.closedByRelay());
    }
    // The same steps with the right binding register the device.
    RawRelayClient client(port, certificates.caFile());
    const auto answer = client.registerHost(*identity);
    ASSERT_TRUE(answer && answer->is(MessageType::HostRegistered));
    EXPECT_EQ(decodeAs<HostRegistered>(*answer).deviceNumber, identity->deviceNumber());
}

TEST_F(RelayServerProcess, LogNamesNoCodeAndNoOperatorName) {
    start();
    HostRegistered registered;
    auto h = host(70, &registered);
    auto v = viewer();
    const std::uint64_t id = activeSession(*h, *v, registered);
    ASSERT_TRUE(v->send(encode(EndSession{}, id)));
    expectEnded(*h, id, 1);
    // Every client is gone and the relay is stopped before the log is read, so the log is
    // complete.
    h.reset();
    v.reset();
    loop.reset();
    ASSERT_EQ(relay->stop(), 0);
    const std::string text = logText();
    // Reset so TearDown does not stop the relay a second time.
    relay.reset();
    // The session must appear by its id; this fresh relay assigned 1 to its first session.
    EXPECT_NE(text.find("Tarvolin.Remote: relay: session 1 active"), std::string::npos) << text;
    // The code must not appear in its formatted form.
    EXPECT_EQ(text.find(formatSessionCode(registered.sessionCode)), std::string::npos) << text;
    if (registered.sessionCode >= 10'000'000) {  // shorter ones could match a port number
        EXPECT_EQ(text.find(std::to_string(registered.sessionCode)), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("Ayşe"), std::string::npos) << text;
    EXPECT_NE(text.find("Tarvolin.Remote: relay: stopped"), std::string::npos) << text;
}

TEST_F(RelayServerProcess, SigtermClosesEveryConnectionAndExitsCleanly) {
    start();
    auto v = viewer();
    RawRelayClient raw(port, certificates.caFile());
    ASSERT_TRUE(raw.helloAsViewer());
    ::kill(relay->pid(), SIGTERM);
    EXPECT_EQ(relay->waitFor(kWait), 0);
    // Reset so TearDown does not stop a process that has already exited.
    relay.reset();
    // Both the raw connection and the mailbox Viewer must see the relay close them.
    EXPECT_TRUE(raw.closedByRelay());
    EXPECT_TRUE(eventually([&] { return v->mailbox->status().closed; }));
}

TEST(RelayServerCommandLine, BadOptionsExitWithTwoAndUnusableFilesWithOne) {
    test::TempDir folder("tarvolin-relay-cli");
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string text;
    };
    // A path in the fresh folder that is never created.
    const std::string missing = (folder / "missing.pem").string();
    // Exit 2 for an out-of-range port or a missing --key; exit 1 when the options parse but the
    // certificate cannot be loaded.
    const Case cases[] = {
        {{"--port", "70000"}, 2, "--port must be a whole number from 0 to 65535"},
        {{"--cert", missing}, 2, "--key is required"},
        {{"--cert", missing, "--key", missing, "--listen", "127.0.0.1", "--port", "0"},
         1,
         "Loading the relay certificate chain"},
    };
    // Each run is a separate process without the fixture. The output file is removed first so text
    // from an earlier case cannot satisfy the check.
    for (const Case& c : cases) {
        test::ChildOptions options;
        options.arguments = {TARVOLIN_RELAY_EXECUTABLE};
        options.arguments.insert(options.arguments.end(), c.arguments.begin(), c.arguments.end());
        options.outputFile = folder / "out.txt";
        std::filesystem::remove(*options.outputFile);
        EXPECT_EQ(test::runCommand(options), c.exitCode);
        std::ifstream in(*options.outputFile);
        std::stringstream s;
        s << in.rdbuf();
        EXPECT_NE(s.str().find(c.text), std::string::npos) << s.str();
    }
}

}  // namespace
}  // namespace tarvolin::remote
