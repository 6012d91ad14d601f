// The session controller's dispatch rules against a scripted relay on loopback
// TLS: every message the table refuses closes the connection with the
// application-error text, and the exact English reason reaches the diagnostic
// output. Also the cases a correct relay never produces (a grant that differs
// from the approval, no named-request protocol).
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "relay/client_loop.h"
#include "session/scripted_relay.h"
#include "session/session_context.h"
#include "session/session_fakes.h"
#include "session/session_texts.h"

namespace tarvolin::remote::session {
namespace {

using namespace std::chrono_literals;
using test::FakeLog;
using test::ScriptedRelay;

// Offers and session messages use kSid, and kSid + 1 plays another session.
constexpr std::uint64_t kSid = 5;
// This profile is the stream sent in every SessionActive and StreamSettings below.
const QualityProfile kStream{1280, 720, 1'500'000, 20};

// Every byte of the key is 3, so every harness's Host has the same device identity.
std::shared_ptr<const device::Identity> identity() {
    std::array<std::uint8_t, 32> key{};
    key.fill(3);
    return std::make_shared<const device::Identity>(key);
}

// done is checked before each tick, so a condition that already holds returns true without
// ticking. Otherwise the loop ticks every 2 ms and returns false once `timeout` passes, which
// callers wrap in ASSERT.
bool tickUntil(SessionContext& context, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        context.tick();
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Members are built in their declaration order, not the order of this list. The list relies on
// that: certificates comes before relay, and relay comes before endpoint, which reads
// relay.port().
struct Harness {
    Harness(ProcessRole role, bool named = true)
        : relay(certificates, named),
          endpoint{"localhost", relay.port(), certificates.caFile().string()},
          loop(endpoint),
          log(std::make_shared<FakeLog>()) {
        Settings settings;
        settings.relayHost = "localhost";
        settings.relayPort = relay.port();
        // The context is built last, after the log, the connector's loop and the clock already
        // exist.
        context = std::make_unique<SessionContext>(
            role, settings,
            test::fakeServices(log, makeRelayConnector(endpoint, &loop, steadyClock()), identity()),
            clock);
        context->windowCreated();
        if (role == ProcessRole::Viewer) {
            context->setViewVisible(true);
            context->setForeground(true);
        }
    }
    SessionState state() const { return context->state(); }
    bool reach(SessionState s) {
        return tickUntil(*context, [&] { return context->state() == s; });
    }
    // Host: registered, then offered, approved and active.
    void hostActive() {
        ASSERT_TRUE(reach(SessionState::Ready));
        relay.push(encode(SessionOffer{}, kSid));
        ASSERT_TRUE(reach(SessionState::Offered));
        context->command(kAcceptButton);
        ASSERT_TRUE(tickUntil(
            *context, [&] { return !relay.received(MessageType::ApprovalDecision).empty(); }));
        relay.push(encode(SessionActive{1, kStream}, kSid));
        ASSERT_TRUE(reach(SessionState::Active));
    }
    // Viewer: a request, an offer, active.
    void viewerRequested() {
        // The code box gets eight zero-padded digits, the same form that HostRegistered's code 42
        // shows in the code-lifetime test.
        context->setText(kDeviceNumberBox, "123456789");
        context->setText(kSessionCodeBox, "00000042");
        context->command(kConnectButton);
        ASSERT_TRUE(reach(SessionState::Requested));
    }
    // A Viewer sends no approval: after the offer, the relay's SessionActive alone makes it
    // Active.
    void viewerActive() {
        viewerRequested();
        relay.push(encode(SessionOffer{}, kSid));
        ASSERT_TRUE(reach(SessionState::Offered));
        relay.push(encode(SessionActive{1, kStream}, kSid));
        ASSERT_TRUE(reach(SessionState::Active));
    }

    remote::test::TestCertificates certificates;
    ScriptedRelay relay;
    RelayEndpoint endpoint;
    ClientLoop loop;
    ManualClock clock;
    std::shared_ptr<FakeLog> log;
    std::unique_ptr<SessionContext> context;
};

// Each case builds a fresh Harness, so a connection closed in one case cannot affect the next.
TEST(SessionDispatch, RefusedMessagesCloseTheConnectionWithTheirReason) {
    struct Case {
        const char* name;
        ProcessRole role;
        std::function<void(Harness&)> setUp;
        std::function<RelayMessage()> message;
        std::string_view reason;
    };
    const auto hostReady = [](Harness& h) { ASSERT_TRUE(h.reach(SessionState::Ready)); };
    const auto hostOffered = [](Harness& h) {
        ASSERT_TRUE(h.reach(SessionState::Ready));
        h.relay.push(encode(SessionOffer{}, kSid));
        ASSERT_TRUE(h.reach(SessionState::Offered));
    };
    const auto hostActive = [](Harness& h) { h.hostActive(); };
    // A Viewer starts Disconnected (see the controls test), so it needs Reconnect before it can
    // reach Ready.
    const auto viewerReady = [](Harness& h) {
        h.context->command(kReconnectButton);
        ASSERT_TRUE(h.reach(SessionState::Ready));
    };
    const auto viewerRequested = [](Harness& h) { h.viewerRequested(); };
    const auto viewerActive = [](Harness& h) { h.viewerActive(); };
    using texts::kActiveWithoutApproval;
    using texts::kRejectedInRole;
    using texts::kRejectedInState;
    // Each row is a role, a state-reaching setup, the message the relay pushes, and the reason
    // expected in the diagnostics.
    const Case cases[] = {
        {"host gets ViewerReady", ProcessRole::Host, hostReady,
         [] { return encode(ViewerReady{}); }, kRejectedInState},
        {"host gets RequestFailed", ProcessRole::Host, hostReady,
         [] { return encode(RequestFailed{4}); }, kRejectedInState},
        {"host gets video before a session", ProcessRole::Host, hostReady,
         [] {
             return encode(VideoFormat{640, 480, 10}, kSid);
         },
         kRejectedInState},
        {"host gets DeviceInUse once registered", ProcessRole::Host, hostReady,
         [] { return encode(DeviceInUse{}); }, kRejectedInState},
        {"host gets SessionActive without an offer", ProcessRole::Host, hostReady,
         [] {
             // SessionActive in Ready is refused with the approval text, not the general state
             // text.
             return encode(SessionActive{0, kStream}, kSid);
         },
         kActiveWithoutApproval},
        {"host gets SessionActive before approving", ProcessRole::Host, hostOffered,
         [] {
             return encode(SessionActive{0, kStream}, kSid);
         },
         kActiveWithoutApproval},
        {"host gets SessionActive of another session", ProcessRole::Host, hostOffered,
         [] {
             // A SessionActive for a session other than the offered one counts as active without
             // approval.
             return encode(SessionActive{0, kStream}, kSid + 1);
         },
         kActiveWithoutApproval},
        {"host gets a second offer", ProcessRole::Host, hostOffered,
         [] { return encode(SessionOffer{}, kSid + 1); }, kRejectedInState},
        {"active host gets VideoFormat", ProcessRole::Host, hostActive,
         [] {
             return encode(VideoFormat{640, 480, 10}, kSid);
         },
         kRejectedInRole},
        {"active host gets VideoAccessUnit", ProcessRole::Host, hostActive,
         [] {
             const std::uint8_t unit[] = {0, 0, 0, 1, 0x65};
             return encode(VideoAccessUnit{1, unit}, kSid);
         },
         kRejectedInRole},
        {"active host gets MonitorList", ProcessRole::Host, hostActive,
         [] {
             return encode(MonitorList{1, 1, 0, {}}, kSid);
         },
         kRejectedInRole},
        {"active host gets HostRegistered", ProcessRole::Host, hostActive,
         [] {
             return encode(HostRegistered{123'456'789, 1, 300});
         },
         kRejectedInState},
        {"active host gets another session's message", ProcessRole::Host, hostActive,
         [] { return encode(ClipboardPermission{true}, kSid + 1); }, kRejectedInState},
        {"active host gets EndSession", ProcessRole::Host, hostActive,
         [] { return encode(EndSession{}, kSid); }, kRejectedInRole},
        {"viewer gets HostRegistered", ProcessRole::Viewer, viewerReady,
         [] {
             return encode(HostRegistered{123'456'789, 1, 300});
         },
         kRejectedInState},
        {"viewer gets an offer without a request", ProcessRole::Viewer, viewerReady,
         [] { return encode(SessionOffer{}, kSid); }, kRejectedInState},
        {"viewer gets a named offer", ProcessRole::Viewer, viewerRequested,
         [] { return encode(SessionOffer{"Ali"}, kSid); }, kRejectedInState},
        {"viewer gets DeviceInUse", ProcessRole::Viewer, viewerReady,
         [] { return encode(DeviceInUse{}); }, kRejectedInState},
        {"active viewer gets SelectMonitor", ProcessRole::Viewer, viewerActive,
         [] {
             return encode(SelectMonitor{1, 0}, kSid);
         },
         kRejectedInRole},
        {"active viewer gets StreamSettings", ProcessRole::Viewer, viewerActive,
         [] { return encode(StreamSettings{kStream}, kSid); }, kRejectedInRole},
        {"active viewer gets PointerEvent", ProcessRole::Viewer, viewerActive,
         [] {
             return encode(PointerEvent{1, {InputEventKind::PointerMove, 1, 1, 0}}, kSid);
         },
         kRejectedInRole},
        {"active viewer gets RequestFailed", ProcessRole::Viewer, viewerActive,
         [] { return encode(RequestFailed{4}); }, kRejectedInState},
    };
    // An ASSERT inside a setUp lambda returns only from that lambda. The test therefore checks
    // HasFatalFailure itself and stops.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.role);
        c.setUp(h);
        if (testing::Test::HasFatalFailure()) {
            return;
        }
        // Capture starts just before the push, so the captured text is what the handling of this
        // message writes.
        testing::internal::CaptureStderr();
        h.relay.push(c.message());
        const bool closed = h.reach(SessionState::Disconnected);
        // Capture ends before the ASSERT. A failed assertion therefore cannot leave stderr
        // redirected for the rows that follow.
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(closed);
        EXPECT_EQ(h.context->model().at(kStatusLine).text, texts::kApplicationError);
        // The reason must appear right after the fixed prefix and end with a newline. A reason
        // that is only the start of a longer line does not match.
        EXPECT_NE(diagnostics.find("Tarvolin.Remote: " + std::string(c.reason) + "\n"),
                  std::string::npos)
            << diagnostics;
    }
}

TEST(SessionDispatch, IgnoredMessagesLeaveTheSessionAlone) {
    // A Viewer ignores InputEvent; a Host without the control grant ignores input.
    Harness viewer(ProcessRole::Viewer);
    viewer.viewerActive();
    viewer.relay.push(encode(InputEventMessage{{InputEventKind::KeyDown, 30, 0, 0}}, kSid));
    viewer.relay.push(encode(ViewerReady{}));  // a second ViewerReady only sets registered again
    viewer.relay.push(encode(HeartbeatReply{1}));
    // There is no state change to wait for, so the context gets a fixed run of about 20 ticks and
    // is then checked.
    for (int i = 0; i < 20; ++i) {
        viewer.context->tick();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(viewer.state(), SessionState::Active);
}

TEST(SessionDispatch, MessagesOfASessionEndedHereAreDroppedUntilItsSessionEnded) {
    Harness host(ProcessRole::Host);
    host.hostActive();
    host.context->command(kEndButton);
    // The End command changes the state right away, without a tick.
    EXPECT_EQ(host.state(), SessionState::Ending);
    ASSERT_TRUE(tickUntil(*host.context,
                          [&] { return !host.relay.received(MessageType::EndSession).empty(); }));
    // These messages carry the session that was just ended, so they are dropped until SessionEnded
    // arrives.
    host.relay.push(encode(StreamSettings{kStream}, kSid));
    host.relay.push(encode(SelectMonitor{1, 0}, kSid));
    host.relay.push(encode(SessionEnded{1}, kSid));
    ASSERT_TRUE(host.reach(SessionState::Ready));
    // SessionEnded clears the remembered id. The empty profile log and the layout generation still
    // at 0 show that the dropped StreamSettings and SelectMonitor had no effect.
    EXPECT_EQ(host.context->endedSessionId(), 0u);
    EXPECT_EQ(host.context->model().at(kStatusLine).text, "Oturum sonlandırıldı.");
    EXPECT_TRUE(host.log->profileChanges.empty());
    EXPECT_EQ(host.context->layoutGeneration(), 0u);

    // A Viewer that gives up while Offered: a late SessionActive is dropped.
    Harness viewer(ProcessRole::Viewer);
    viewer.viewerRequested();
    viewer.relay.push(encode(SessionOffer{}, kSid));
    ASSERT_TRUE(viewer.reach(SessionState::Offered));
    EXPECT_TRUE(viewer.context->model().at(kEndButton).enabled);
    viewer.context->command(kEndButton);
    EXPECT_EQ(viewer.state(), SessionState::Ending);
    viewer.relay.push(encode(SessionActive{1, kStream}, kSid));
    viewer.relay.push(encode(SessionEnded{1}, kSid));
    // The wait is on the id being cleared, which happens only once SessionEnded is handled.
    // active() being false then shows that the late SessionActive was dropped.
    ASSERT_TRUE(tickUntil(*viewer.context, [&] { return viewer.context->endedSessionId() == 0; }));
    EXPECT_FALSE(viewer.context->active());
    EXPECT_EQ(viewer.state(), SessionState::Ready);
}

TEST(SessionDispatch, CodeWithALifetimeOfZeroEmptiesOnTheNextTick) {
    Harness h(ProcessRole::Host);
    ASSERT_TRUE(h.reach(SessionState::Ready));
    // A lifetime of 0 lets the first tick after registration already find the code expired.
    h.relay.push(encode(HostRegistered{h.context->deviceNumber(), 42, 0}));
    ASSERT_TRUE(tickUntil(
        *h.context, [&] { return h.context->model().at(kSessionCodeBox).text == "00000042"; }));
    EXPECT_EQ(h.context->model().at(kStatusLine).text,
              "Destek talebi bekleniyor. Kod 0 saniye geçerlidir.");
    // A single tick is enough to clear the code box and change the status text.
    h.context->tick();
    EXPECT_EQ(h.context->model().at(kSessionCodeBox).text, "");
    EXPECT_EQ(h.context->model().at(kStatusLine).text,
              "Oturum kodunun süresi doldu. Yeni kod oluşturun.");
    // A number that is not this Host's closes the connection.
    h.relay.push(encode(HostRegistered{
        h.context->deviceNumber() == 999'999'999 ? 100'000'000u : 999'999'999u, 42, 300}));
    ASSERT_TRUE(h.reach(SessionState::Disconnected));
    EXPECT_EQ(h.context->model().at(kStatusLine).text, "Relay cihaz kimliğini doğrulamadı.");
}

// The enabled and shown state of the main controls in each state of each role.
TEST(SessionControls, FollowTheStateOfEachRole) {
    struct Expect {
        SessionState state;
        std::vector<int> enabled;
        std::vector<int> disabled;
        std::vector<int> shown;
        std::vector<int> hidden;
    };
    // The trace shows the expected state as an integer, and each failing check prints the control
    // id.
    const auto check = [](const SessionContext& c, const Expect& e) {
        SCOPED_TRACE(static_cast<int>(e.state));
        EXPECT_EQ(c.state(), e.state);
        for (const int id : e.enabled) {
            EXPECT_TRUE(c.model().at(id).enabled) << id;
        }
        for (const int id : e.disabled) {
            EXPECT_FALSE(c.model().at(id).enabled) << id;
        }
        for (const int id : e.shown) {
            EXPECT_TRUE(c.model().at(id).shown) << id;
        }
        for (const int id : e.hidden) {
            EXPECT_FALSE(c.model().at(id).shown) << id;
        }
    };
    {
        Harness host(ProcessRole::Host);
        ASSERT_TRUE(host.reach(SessionState::Ready));
        check(*host.context,
              {SessionState::Ready,
               {kReconnectButton, kCopyDeviceButton, kCopyCodeButton, kRenewButton},
               {kEndButton},
               {kDeviceNumberBox, kSessionCodeBox, kRelayLine},
               {kAcceptButton, kAllowControlBox, kClipboardToggle, kStatisticsLine}});
        host.relay.push(encode(SessionOffer{}, kSid));
        ASSERT_TRUE(host.reach(SessionState::Offered));
        check(*host.context, {SessionState::Offered,
                              {kAcceptButton, kRejectButton, kAllowControlBox, kAllowClipboardBox},
                              {kReconnectButton, kCopyDeviceButton, kRenewButton},
                              {kAcceptButton, kRequesterCaption, kRequesterName},
                              {kDeviceNumberBox, kSessionCodeBox, kRelayLine, kReconnectButton}});
        // Accepting disables all four offer controls at once, while the state stays Offered until
        // SessionActive arrives.
        host.context->command(kAcceptButton);
        check(*host.context, {SessionState::Offered,
                              {},
                              {kAcceptButton, kRejectButton, kAllowControlBox, kAllowClipboardBox},
                              {kAcceptButton},
                              {}});
        host.relay.push(encode(SessionActive{1, kStream}, kSid));
        ASSERT_TRUE(host.reach(SessionState::Active));
        check(*host.context, {SessionState::Active,
                              {kEndButton, kClipboardToggle},
                              {kReconnectButton, kRenewButton, kCopyCodeButton},
                              {kEndButton, kClipboardToggle, kStatisticsLine, kSendFilesButton},
                              {kAcceptButton, kAllowControlBox}});
        EXPECT_EQ(host.context->model().at(kEndButton).text, "Bitir");
        // The clipboard toggle is checked when the Host's session turns Active.
        EXPECT_TRUE(host.context->model().at(kClipboardToggle).checked);
    }
    {
        Harness viewer(ProcessRole::Viewer);
        // The Viewer is checked before any tick, so it starts Disconnected. Reconnect switches it
        // to Connecting synchronously.
        check(*viewer.context, {SessionState::Disconnected,
                                {kConnectButton, kReconnectButton, kDeviceNumberBox},
                                {kEndButton},
                                {kConnectButton, kDeviceNumberBox, kOperatorNameBox},
                                {kEndButton, kQualityBox, kMonitorBox, kActualSizeButton}});
        EXPECT_EQ(viewer.context->model().at(kRelayLine).text, "Relay bağlantısı kapalı");
        viewer.context->command(kReconnectButton);
        check(*viewer.context,
              {SessionState::Connecting, {kReconnectButton}, {kConnectButton}, {}, {}});
        ASSERT_TRUE(viewer.reach(SessionState::Ready));
        check(*viewer.context,
              {SessionState::Ready, {kConnectButton}, {kEndButton}, {}, {kEndButton}});
        viewer.viewerRequested();
        check(*viewer.context, {SessionState::Requested,
                                {kEndButton},
                                {kConnectButton, kReconnectButton, kDeviceNumberBox},
                                {kEndButton},
                                {}});
        viewer.relay.push(encode(SessionOffer{}, kSid));
        ASSERT_TRUE(viewer.reach(SessionState::Offered));
        check(*viewer.context,
              {SessionState::Offered, {kEndButton}, {kConnectButton}, {kEndButton}, {}});
        viewer.relay.push(encode(SessionActive{0, kStream}, kSid));
        ASSERT_TRUE(viewer.reach(SessionState::Active));
        check(*viewer.context, {SessionState::Active,
                                {kEndButton, kFullScreenButton},
                                {kUnicodeTextBox, kMonitorBox},
                                {kQualityBox, kMonitorBox, kEndButton, kClipboardToggle},
                                {kDeviceNumberBox, kConnectButton, kRelayLine, kReconnectButton,
                                 kActualSizeButton, kSendFilesButton}});
    }
}

TEST(SessionDispatch, GrantDifferentFromTheApprovalClosesTheHostConnection) {
    Harness h(ProcessRole::Host);
    ASSERT_TRUE(h.reach(SessionState::Ready));
    h.relay.push(encode(SessionOffer{}, kSid));
    ASSERT_TRUE(h.reach(SessionState::Offered));
    // With control unchecked, the decision approves the session but refuses remote control. The
    // SessionActive that hostActive sends after a default approval now disagrees with that
    // decision.
    h.context->setChecked(kAllowControlBox, false);
    h.context->command(kAcceptButton);
    ASSERT_TRUE(tickUntil(
        *h.context, [&] { return !h.relay.received(MessageType::ApprovalDecision).empty(); }));
    const auto decision =
        decodeAs<ApprovalDecision>(h.relay.received(MessageType::ApprovalDecision).front());
    EXPECT_TRUE(decision.approved);
    EXPECT_FALSE(decision.remoteControl);
    testing::internal::CaptureStderr();
    h.relay.push(encode(SessionActive{1, kStream}, kSid));
    ASSERT_TRUE(h.reach(SessionState::Disconnected));
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.context->model().at(kStatusLine).text,
              "Oturum bir uygulama hatası nedeniyle kapandı.");
    EXPECT_NE(diagnostics.find("Relay control grant does not match local approval"),
              std::string::npos);
}

TEST(SessionDispatch, NamedRequestIsCutWhenTheRelayLacksTheProtocol) {
    // The scripted relay runs without the named-request protocol, so the Viewer's operator name
    // cannot be sent.
    Harness h(ProcessRole::Viewer, /*named=*/false);
    h.context->setText(kOperatorNameBox, "  Ayşe Yılmaz  ");
    // Spaces inside the device number are accepted; the request carries 123456789.
    h.context->setText(kDeviceNumberBox, "123 456 789");
    h.context->setText(kSessionCodeBox, "00000000");
    h.context->command(kConnectButton);
    // The Connect command queues the request right away. Requested follows once the relay
    // connection is up.
    EXPECT_EQ(h.state(), SessionState::Queued);
    ASSERT_TRUE(h.reach(SessionState::Requested));
    EXPECT_EQ(h.context->model().at(kStatusLine).text,
              "İstek gönderildi. Relay personel adı paylaşımını desteklemiyor.");
    ASSERT_TRUE(tickUntil(*h.context,
                          [&] { return !h.relay.received(MessageType::ConnectRequest).empty(); }));
    const auto request = h.relay.received(MessageType::ConnectRequest).front().clone();
    // The payload length pins the request to its form without a name.
    EXPECT_EQ(request.payload.size(), 17u);
    const auto body = decodeAs<ConnectRequest>(request);
    EXPECT_EQ(body.deviceNumber, 123'456'789u);
    EXPECT_EQ(body.sessionCode, 0u);
    // Without a quality choice, the request carries the second default quality profile.
    EXPECT_EQ(body.stream, kDefaultQualityProfiles[1]);
    // The name is still remembered locally, with its leading and trailing spaces trimmed, although
    // it was not sent.
    EXPECT_EQ(h.log->rememberedName, "Ayşe Yılmaz");
}

}  // namespace
}  // namespace tarvolin::remote::session
