// A Host SessionContext and Viewer SessionContexts in one process, each through
// real mailboxes and TLS, against the real relay server on loopback. The
// controllers' own time (code expiry, back-off) comes from a manual clock; the
// client loops run on real time.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "device/identity_store.h"
#include "relay/client_loop.h"
#include "session/default_services.h"
#include "session/session_context.h"
#include "session/session_fakes.h"
#include "session/session_texts.h"
#include "support/relay_process.h"
#include "support/temp_dir.h"

namespace tarvolin::remote::session {
namespace {

using namespace std::chrono_literals;
using test::FakeLog;

// Fills all 32 key bytes with seed. Equal seeds therefore give equal keys, which the twin-Host
// check relies on, and makeHost's default seed is 9.
std::shared_ptr<const device::Identity> identityFrom(std::uint8_t seed) {
    std::array<std::uint8_t, 32> key{};
    key.fill(seed);
    return std::make_shared<const device::Identity>(key);
}

// Two entries built with left 0 and 1920 sit side by side, since the fourth value is left plus
// 1920. Every other value is fixed except primary and name.
MonitorEntry monitor(std::uint64_t id, std::int32_t left, bool primary, std::string name) {
    return {id, left, 0, left + 1920, 1080, 96, 96, 0, primary, std::move(name)};
}

// Each test gets its own relay server process on loopback, started in SetUp. Each test also gets
// fresh fake logs and one shared ClientLoop for viewers. Tests must fill `ticking` before calling
// until or settle, because only those contexts are ticked.
class SessionOverRelay : public testing::Test {
  protected:
    void SetUp() override {
        // The relay is started with the fixture's test certificates, and its port is read back for
        // the endpoint and the settings.
        relay =
            std::make_unique<remote::test::RelayProcess>(TARVOLIN_RELAY_EXECUTABLE, certificates);
        // endpoint feeds the relay connectors and settings feeds the SessionContexts. Both point
        // at the same relay and CA file.
        endpoint = {"127.0.0.1", relay->port(), certificates.caFile().string()};
        settings.relayHost = "127.0.0.1";
        settings.relayPort = relay->port();
        settings.caFile = certificates.caFile().string();
        // One loop is shared by every viewer connector. Host connectors are given nullptr instead.
        viewerLoop = std::make_unique<ClientLoop>(endpoint);
        // Id 11 is primary and listed first, and id 12 is second. The monitor tests rely on 12
        // being the non-primary last entry that pop_back removes.
        hostLog->monitors = {monitor(11, 0, true, "DP-1"), monitor(12, 1920, false, "HDMI-1")};
    }

    std::unique_ptr<SessionContext> makeHost(std::uint8_t seed = 9,
                                             std::shared_ptr<FakeLog> log = nullptr) {
        // Defaults to hostLog. WaysToEndASession passes a fresh log per case so no case sees
        // another case's records.
        log = log ? log : hostLog;
        // The relay connector runs on steadyClock, while the controller gets the manual clock.
        // Relay traffic therefore moves in real time, and expiry and back-off move only when the
        // test advances the clock.
        auto host = std::make_unique<SessionContext>(
            ProcessRole::Host, settings,
            test::fakeServices(log, makeRelayConnector(endpoint, nullptr, steadyClock()),
                               identityFrom(seed)),
            clock);
        // The window must exist before the context starts working, so every helper calls
        // windowCreated before returning.
        host->windowCreated();
        return host;
    }
    std::unique_ptr<SessionContext> makeViewer(std::shared_ptr<FakeLog> log = nullptr) {
        auto viewer = std::make_unique<SessionContext>(
            ProcessRole::Viewer, settings,
            test::fakeServices(log ? log : viewerLog,
                               makeRelayConnector(endpoint, viewerLoop.get(), steadyClock())),
            clock);
        // Visible and foreground from the start, so an active viewer expects a stream. The
        // background test turns visibility off and on.
        viewer->windowCreated();
        viewer->setViewVisible(true);
        viewer->setForeground(true);
        return viewer;
    }

    // Ticks every controller until `done` holds.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        // The deadline uses the real steady clock, not the manual one, so waiting here never moves
        // the controllers' own time.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // Each round ticks every context in `ticking` and then sleeps 2 ms, giving the client
            // loops real time to move messages.
            for (SessionContext* c : ticking) {
                c->tick();
            }
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Runs a fixed number of rounds whatever the state. It is used to let a clock advance take
    // effect or to show that something does not change.
    void settle(int ticks = 25) {
        for (int i = 0; i < ticks; ++i) {
            for (SessionContext* c : ticking) {
                c->tick();
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    static std::string status(const SessionContext& c) { return c.model().at(kStatusLine).text; }

    void request(SessionContext& viewer, const SessionContext& host, std::string name = {}) {
        // Sends the unformatted number from deviceNumber(). The Host's number box shows it in
        // groups, for example 123 456 789.
        std::string number = std::to_string(host.deviceNumber());
        viewer.setText(kDeviceNumberBox, number);
        // Copies the code the Host currently shows, so the request fails if the Host's code has
        // been cleared or renewed since.
        viewer.setText(kSessionCodeBox, host.model().at(kSessionCodeBox).text);
        viewer.setText(kOperatorNameBox, std::move(name));
        viewer.command(kConnectButton);
    }

    // Host registered, Viewer requested, Host approved: both active.
    void activate(SessionContext& host, SessionContext& viewer, bool control = true,
                  std::string name = {}) {
        ASSERT_TRUE(until([&] { return host.state() == SessionState::Ready; }));
        request(viewer, host, std::move(name));
        ASSERT_TRUE(until([&] { return host.state() == SessionState::Offered; })) << status(viewer);
        // Set before accepting, so the grant the Host sends matches `control`.
        host.setChecked(kAllowControlBox, control);
        host.command(kAcceptButton);
        ASSERT_TRUE(until([&] { return host.active() && viewer.active(); }));
    }

    remote::test::TestCertificates certificates;
    std::unique_ptr<remote::test::RelayProcess> relay;
    RelayEndpoint endpoint;
    Settings settings;
    // Advanced only by tests, never by until or settle.
    ManualClock clock;
    std::unique_ptr<ClientLoop> viewerLoop;
    std::shared_ptr<FakeLog> hostLog = std::make_shared<FakeLog>();
    std::shared_ptr<FakeLog> viewerLog = std::make_shared<FakeLog>();
    std::vector<SessionContext*> ticking;
};

TEST_F(SessionOverRelay, HostRegistersRenewsAndItsCodeExpires) {
    auto host = makeHost();
    ticking = {host.get()};
    ASSERT_TRUE(until([&] { return host->state() == SessionState::Ready; })) << status(*host);
    const std::string number = std::to_string(host->deviceNumber());
    // The display splits the 9 digits 3, 3 and 3 with spaces, so 123456789 shows as "123 456 789".
    // substr(6) takes the last three.
    EXPECT_EQ(host->model().at(kDeviceNumberBox).text,
              number.substr(0, 3) + " " + number.substr(3, 3) + " " + number.substr(6));
    const std::string code = host->model().at(kSessionCodeBox).text;
    EXPECT_EQ(code.size(), 8u);
    EXPECT_EQ(status(*host), "Destek talebi bekleniyor. Kod 300 saniye geçerlidir.");
    // The relay line is checked after a few more rounds, not at the moment Ready is reached.
    settle(5);
    EXPECT_EQ(host->model().at(kRelayLine).text,
              "Relay bağlı (TLS)  ·  127.0.0.1:" + std::to_string(relay->port()));
    EXPECT_EQ(host->model().dot, StatusDot::Registered);

    host->command(kRenewButton);
    ASSERT_TRUE(until([&] { return host->model().at(kSessionCodeBox).text != code; }));
    EXPECT_EQ(host->model().at(kSessionCodeBox).text.size(), 8u);

    // The manual clock has not moved since registration or renewal. 299 s leaves the code valid,
    // and the next 1 s reaches the 300 s limit, which clears the code and disables copying.
    clock.advance(299s);
    settle(3);
    EXPECT_FALSE(host->model().at(kSessionCodeBox).text.empty());
    clock.advance(1s);
    settle(3);
    EXPECT_EQ(host->model().at(kSessionCodeBox).text, "");
    EXPECT_EQ(status(*host), "Oturum kodunun süresi doldu. Yeni kod oluşturun.");
    EXPECT_FALSE(host->model().at(kCopyCodeButton).enabled);

    // The same identity on a second Host: the relay keeps the first.
    auto twin = makeHost();
    ticking = {host.get(), twin.get()};
    ASSERT_TRUE(until([&] { return twin->state() == SessionState::Disconnected; }));
    EXPECT_EQ(status(*twin),
              "Cihaz numarası başka bir bağlantıda kullanımda. Diğer Host'u kapatıp yeniden "
              "deneyin.");
    EXPECT_EQ(host->state(), SessionState::Ready);
}

TEST_F(SessionOverRelay, ViewerFormRefusesBadInputAndQueuesTheRequestUntilReady) {
    auto host = makeHost();
    auto viewer = makeViewer();
    ticking = {host.get(), viewer.get()};
    ASSERT_TRUE(until([&] { return host->state() == SessionState::Ready; }));

    struct Case {
        const char* number;
        const char* code;
        std::string name;
        const char* text;
    };
    // 41 characters, one over the 40-character limit that the expected message states.
    const std::string fortyOne(41, 'a');
    // In order, the cases are: a leading zero, 8 digits, a 7-character code, a non-digit in the
    // code, a name that is too long, and a name with a tab. The last two pass the number and code
    // checks.
    const Case cases[] = {
        {"012345678", "12345678", "", "9 haneli cihaz numarası ve 8 haneli oturum kodunu girin."},
        {"12345678", "12345678", "", "9 haneli cihaz numarası ve 8 haneli oturum kodunu girin."},
        {"123456789", "1234567", "", "9 haneli cihaz numarası ve 8 haneli oturum kodunu girin."},
        {"123456789", "1234567x", "", "9 haneli cihaz numarası ve 8 haneli oturum kodunu girin."},
        {"123456789", "12345678", fortyOne,
         "Destek personeli adı en fazla 40 karakter olabilir. Geçerli bir ad girin."},
        {"123456789", "12345678", "Ali\tVeli",
         "Destek personeli adı en fazla 40 karakter olabilir. Geçerli bir ad girin."},
    };
    // No ticks run inside the loop, so each refusal must happen inside command itself. The typed
    // code and name must stay in the boxes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        viewer->setText(kDeviceNumberBox, c.number);
        viewer->setText(kSessionCodeBox, c.code);
        viewer->setText(kOperatorNameBox, c.name);
        viewer->command(kConnectButton);
        EXPECT_EQ(status(*viewer), c.text);
        EXPECT_EQ(viewer->state(), SessionState::Disconnected);
        EXPECT_EQ(viewer->model().at(kSessionCodeBox).text, c.code);
        EXPECT_EQ(viewer->model().at(kOperatorNameBox).text, c.name);
    }

    // Pressed before the relay answered: queued, then sent on ViewerReady.
    request(*viewer, *host, "  Ayşe  ");
    // The state is checked right after command, before any tick, so queueing happens
    // synchronously. The form locks and only End is shown.
    EXPECT_EQ(viewer->state(), SessionState::Queued);
    EXPECT_FALSE(viewer->model().at(kConnectButton).enabled);
    EXPECT_FALSE(viewer->model().at(kDeviceNumberBox).enabled);
    EXPECT_TRUE(viewer->model().at(kEndButton).shown);
    ASSERT_TRUE(until([&] {
        return host->state() == SessionState::Offered && viewer->state() == SessionState::Offered;
    }));
    EXPECT_EQ(status(*viewer), "Host kullanıcısının onayı bekleniyor…");
    EXPECT_EQ(host->model().at(kRequesterCaption).text, "Bağlanmak isteyen · Viewer beyanı");
    EXPECT_EQ(host->model().at(kRequesterName).text, "Ayşe");
    EXPECT_TRUE(host->model().approvalPanelShown);
    EXPECT_EQ(host->model().roleLabel, "Bağlantı onayı");
    // Both grants start checked when an offer arrives, and the session code box is hidden while
    // the Host decides.
    EXPECT_TRUE(host->model().at(kAllowControlBox).checked);
    EXPECT_TRUE(host->model().at(kAllowClipboardBox).checked);
    EXPECT_FALSE(host->model().at(kSessionCodeBox).shown);
    EXPECT_EQ(viewerLog->rememberedName, "Ayşe");
    // The tab title is the plain 9-digit number, not the grouped form.
    EXPECT_EQ(viewer->model().tabTitle, std::to_string(host->deviceNumber()));
}

TEST_F(SessionOverRelay, ApprovalWithAndWithoutControlAndRejection) {
    struct Case {
        bool approve;
        bool control;
        const char* hostText;
        const char* viewerText;
    };
    const Case cases[] = {
        {true, true, "Ekran paylaşılıyor. Uzak kontrol açık.",
         "Oturum açık. İlk uzak görüntü bekleniyor…"},
        {true, false, "Ekran paylaşılıyor. Uzak kontrol kapalı.",
         "Oturum açık. İlk uzak görüntü bekleniyor…"},
        {false, true, "Bağlantı talebi reddedildi.", "Bağlantı talebi reddedildi."},
    };
    auto host = makeHost();
    auto viewer = makeViewer();
    ticking = {host.get(), viewer.get()};
    // All three cases reuse one Host and Viewer pair, so each case must leave both back in Ready.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostText);
        // A code that has been cleared must be renewed before the next request. The renew happens
        // only when the box is empty.
        if (host->model().at(kSessionCodeBox).text.empty()) {
            host->command(kRenewButton);
        }
        ASSERT_TRUE(until([&] {
            return host->state() == SessionState::Ready &&
                   !host->model().at(kSessionCodeBox).text.empty();
        }));
        request(*viewer, *host);
        ASSERT_TRUE(until([&] { return host->state() == SessionState::Offered; }));
        host->setChecked(kAllowControlBox, c.control);
        host->command(c.approve ? kAcceptButton : kRejectButton);
        // Checked before any tick, so either command disables Accept at once.
        EXPECT_FALSE(host->model().at(kAcceptButton).enabled);
        if (c.approve) {
            ASSERT_TRUE(until([&] { return host->active() && viewer->active(); }));
            EXPECT_EQ(host->controlGranted(), c.control);
            EXPECT_EQ(viewer->controlGranted(), c.control);
            EXPECT_EQ(host->model().windowTitle, "Tarvolin.Remote Host  ·  Ekran paylaşılıyor");
            EXPECT_TRUE(host->model().topMost);
            EXPECT_TRUE(host->hostMediaRunning());
            // A fresh session starts the Host pipeline with the second default profile.
            EXPECT_EQ(hostLog->lastProfile, kDefaultQualityProfiles[1]);
            EXPECT_TRUE(viewer->viewerMediaRunning());
            // Text entry on the viewer follows the control grant.
            EXPECT_EQ(viewer->model().at(kUnicodeTextBox).enabled, c.control);
            EXPECT_EQ(status(*host), c.hostText);
            // The Viewer asks for the primary monitor at once.
            ASSERT_TRUE(until([&] { return !viewer->model().monitorItems.empty(); }));
            EXPECT_EQ(viewer->model().monitorItems, (std::vector<std::string>{"DP-1", "HDMI-1"}));
            EXPECT_EQ(status(*viewer), c.viewerText);
            // Ending returns both sides to Ready, not Disconnected, so the next case can request
            // again over the same relay connections.
            host->command(kEndButton);
            ASSERT_TRUE(until([&] {
                return host->state() == SessionState::Ready &&
                       viewer->state() == SessionState::Ready;
            }));
            EXPECT_EQ(status(*host), "Oturum sonlandırıldı.");
            EXPECT_EQ(status(*viewer), "Oturum sonlandırıldı.");
            EXPECT_EQ(host->model().windowTitle, "Tarvolin.Remote Host");
            EXPECT_FALSE(host->hostMediaRunning());
        } else {
            ASSERT_TRUE(until([&] {
                return host->state() == SessionState::Ready &&
                       viewer->state() == SessionState::Ready;
            }));
            EXPECT_EQ(status(*host), c.hostText);
            EXPECT_EQ(status(*viewer), c.viewerText);
        }
    }
}

TEST_F(SessionOverRelay, BackgroundPausesTheHostAndVideoWaitsForTheEcho) {
    auto host = makeHost();
    auto viewer = makeViewer();
    ticking = {host.get(), viewer.get()};
    activate(*host, *viewer);
    // Generation 1 is the first monitor list the viewer received.
    ASSERT_TRUE(until([&] { return viewer->layoutGeneration() == 1; }));
    EXPECT_TRUE(viewer->streamExpected());

    // Hiding the view stops the viewer pipeline synchronously and slows ticking to 100 ms. The
    // Host pauses only after the message reaches it.
    viewer->setViewVisible(false);
    EXPECT_FALSE(viewer->streamExpected());
    EXPECT_FALSE(viewer->viewerMediaRunning());
    EXPECT_EQ(status(*viewer), "Oturum açık. Arka planda görüntü duraklatıldı.");
    EXPECT_EQ(viewer->tickPeriod(), std::chrono::milliseconds(100));
    ASSERT_TRUE(until([&] { return host->paused(); }));
    EXPECT_FALSE(host->hostMediaRunning());
    EXPECT_EQ(host->model().windowTitle, "Tarvolin.Remote Host  ·  Görüntü duraklatıldı");
    EXPECT_EQ(status(*host), "Oturum açık. Viewer arka planda görüntü duraklatıldı.");
    settle();
    EXPECT_FALSE(viewer->streamExpected());  // the echo of a hidden view starts nothing

    // Showing the view again starts nothing locally. The stream is expected only after the Host
    // echoes, as the wait below shows.
    viewer->setViewVisible(true);
    EXPECT_FALSE(viewer->streamExpected());  // not before the Host echoes
    EXPECT_EQ(status(*viewer), "Oturum açık. Yeni görüntü akışı bekleniyor…");
    ASSERT_TRUE(until([&] { return viewer->streamExpected(); }));
    EXPECT_TRUE(viewer->viewerMediaRunning());
    EXPECT_FALSE(host->paused());
    EXPECT_TRUE(host->hostMediaRunning());
    EXPECT_EQ(host->model().windowTitle, "Tarvolin.Remote Host  ·  Ekran paylaşılıyor");
}

TEST_F(SessionOverRelay, MonitorSelectionAndSwitching) {
    auto host = makeHost();
    auto viewer = makeViewer();
    ticking = {host.get(), viewer.get()};
    activate(*host, *viewer);
    ASSERT_TRUE(until([&] { return viewer->layoutGeneration() == 1; }));
    // The first selection is the primary monitor, which is list index 0.
    EXPECT_EQ(host->selectedMonitor(), kPrimaryMonitor);
    EXPECT_EQ(viewer->model().monitorIndex, 0);
    EXPECT_TRUE(viewer->model().at(kMonitorBox).enabled);

    // A user-chosen switch: video is ignored until the new list arrives.
    viewer->selectMonitorIndex(1);
    EXPECT_TRUE(viewer->monitorSwitching());
    EXPECT_FALSE(viewer->model().at(kMonitorBox).enabled);
    EXPECT_EQ(status(*viewer), "Monitör değiştiriliyor…");
    ASSERT_TRUE(until([&] { return viewer->layoutGeneration() == 2; }));
    EXPECT_FALSE(viewer->monitorSwitching());
    EXPECT_EQ(host->selectedMonitor(), 12u);
    EXPECT_EQ(hostLog->lastMonitor, 12u);
    EXPECT_EQ(viewer->model().monitorIndex, 1);

    // An unknown id selects the primary monitor, and the list says 0.
    const std::uint32_t generation = host->layoutGeneration();
    // Sent straight through the viewer's mailbox, bypassing the form. Id 999 matches neither 11
    // nor 12, so the Host falls back to the primary monitor and sends a new list.
    ASSERT_TRUE(viewer->mailbox()->send(encode(SelectMonitor{100, 999}, viewer->sessionId())));
    ASSERT_TRUE(until([&] { return host->layoutGeneration() == generation + 1; }));
    EXPECT_EQ(host->selectedMonitor(), kPrimaryMonitor);
    EXPECT_EQ(hostLog->lastMonitor, kPrimaryMonitor);

    // A monitor unplugged on the Host: the next poll sends a new list.
    hostLog->monitors.pop_back();
    clock.advance(1s);
    ASSERT_TRUE(until([&] { return host->layoutGeneration() == generation + 2; }));
}

TEST_F(SessionOverRelay, FrameRateBacksOffWhileDecodingFallsBehind) {
    auto host = makeHost();
    auto viewer = makeViewer();
    ticking = {host.get(), viewer.get()};
    viewer->selectQuality(2);  // "Kalite", 30 frames per second
    activate(*host, *viewer);
    // The monitor list restarts decoding, which restarts the back-off's 750 ms.
    ASSERT_TRUE(until([&] { return viewer->layoutGeneration() == 1; }));
    EXPECT_EQ(viewer->streamSettings().frameRate, 30);
    // A queue of 7 counts as falling behind, while 6, used below, does not.
    viewerLog->viewerStats.queuedMessages = 7;
    std::vector<int> rates;
    // Each step reaches 750 ms only after the extra 50 ms, so each pair repeats the old rate and
    // then the new one. The rate goes 30 to 20 to 13 to 8 to 5 and then holds at 5.
    for (int step = 0; step < 6; ++step) {
        clock.advance(700ms);  // not yet 750 ms since the last change
        settle(3);
        rates.push_back(viewer->streamSettings().frameRate);
        clock.advance(50ms);
        settle(3);
        rates.push_back(viewer->streamSettings().frameRate);
    }
    EXPECT_EQ(rates, (std::vector<int>{30, 20, 20, 13, 13, 8, 8, 5, 5, 5, 5, 5}));
    // Four rate changes reach the Host as four profile changes, the last at 5 frames per second.
    ASSERT_TRUE(until([&] { return hostLog->profileChanges.size() == 4; }));
    EXPECT_EQ(hostLog->profileChanges.back().frameRate, 5);

    // A queue of 6 is not behind.
    viewerLog->viewerStats.queuedMessages = 6;
    // Selecting the quality again restores 30 frames per second. With a queue of 6, a full second
    // passes without any back-off.
    viewer->selectQuality(2);
    clock.advance(1s);
    settle(3);
    EXPECT_EQ(viewer->streamSettings().frameRate, 30);
}

TEST_F(SessionOverRelay, WaysToEndASession) {
    struct Case {
        const char* name;
        std::function<void(SessionContext& host, SessionContext& viewer, FakeLog& log)> end;
        const char* hostText;
        const char* viewerText;
    };
    const Case cases[] = {
        {"Host button", [](SessionContext& h, SessionContext&, FakeLog&) { h.command(kEndButton); },
         "Oturum sonlandırıldı.", "Oturum sonlandırıldı."},
        {"Viewer button",
         [](SessionContext&, SessionContext& v, FakeLog&) { v.command(kEndButton); },
         "Oturum sonlandırıldı.", "Oturum sonlandırıldı."},
        {"hotkey", [](SessionContext& h, SessionContext&, FakeLog&) { h.hotkeyPressed(); },
         "Oturum yerel kısayolla sonlandırıldı.", "Oturum sonlandırıldı."},
        {"minimise", [](SessionContext& h, SessionContext&, FakeLog&) { h.minimizeRequested(); },
         "Host penceresi küçültüldüğü için oturum kapatıldı.", "Oturum sonlandırıldı."},
        {"local lock",
         [](SessionContext&, SessionContext&, FakeLog& log) {
             // Pushed into the Host's own log, so the Host sees the lock on its next takeEvents
             // while active.
             log.sessionEvents.push_back(LocalSessionEvent::Locked);
         },
         "Yerel oturum değişti. Yeniden onay gerekiyor.", "Oturum sonlandırıldı."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<FakeLog>();
        log->monitors = hostLog->monitors;
        // Each case gets seed 20 plus its index, so seeds 20 to 24, and so a Host identity
        // distinct from the earlier cases' Hosts.
        auto host = makeHost(static_cast<std::uint8_t>(20 + (&c - cases)), log);
        auto viewer = makeViewer();
        ticking = {host.get(), viewer.get()};
        activate(*host, *viewer);
        c.end(*host, *viewer, *log);
        ASSERT_TRUE(until([&] {
            return host->state() == SessionState::Ready && viewer->state() == SessionState::Ready;
        }));
        EXPECT_EQ(status(*host), c.hostText);
        EXPECT_EQ(status(*viewer), c.viewerText);
        // After returning to Ready, neither side keeps an ended session id.
        EXPECT_EQ(host->endedSessionId(), 0u);
        EXPECT_EQ(viewer->endedSessionId(), 0u);
        // Both windows are closed before the next case builds a new pair.
        viewer->windowDestroyed();
        host->windowDestroyed();
    }
}

TEST_F(SessionOverRelay, MinimisingWhileOfferedKeepsTheOfferAndLockBlocksTheNext) {
    auto host = makeHost();
    auto viewer = makeViewer();
    ticking = {host.get(), viewer.get()};
    ASSERT_TRUE(until([&] { return host->state() == SessionState::Ready; }));
    request(*viewer, *host);
    ASSERT_TRUE(until([&] { return host->state() == SessionState::Offered; }));
    // Minimising while Offered keeps the offer, which is still open after the settle.
    host->minimizeRequested();
    settle();
    EXPECT_EQ(host->state(), SessionState::Offered);
    host->command(kRejectButton);
    ASSERT_TRUE(until([&] {
        return viewer->state() == SessionState::Ready && host->state() == SessionState::Ready;
    }));

    // Locked while Ready: only remembered; the next offer is ended at once.
    hostLog->sessionEvents.push_back(LocalSessionEvent::Locked);
    host->command(kRenewButton);
    ASSERT_TRUE(until([&] { return !host->model().at(kSessionCodeBox).text.empty(); }));
    EXPECT_TRUE(host->localSessionChanged());
    request(*viewer, *host);
    // The next offer is ended at once and the viewer returns to Ready, with a status saying a new
    // local approval is needed.
    ASSERT_TRUE(until([&] { return viewer->state() == SessionState::Ready; }));
    EXPECT_EQ(status(*host), "Etkin kullanıcı masaüstü kullanılamıyor. Yeni yerel onay gerekiyor.");
    EXPECT_EQ(status(*viewer), "Oturum sonlandırıldı.");
}

TEST_F(SessionOverRelay, ClosingTheHostWindowSendsNoEndSession) {
    auto host = makeHost();
    auto viewer = makeViewer();
    ticking = {host.get(), viewer.get()};
    activate(*host, *viewer);
    // The Host window closes without an End command, and only the viewer keeps ticking afterwards.
    host->windowDestroyed();
    ticking = {viewer.get()};
    ASSERT_TRUE(until([&] { return viewer->state() == SessionState::Ready; }));
    // The relay saw the Host leave, not end the session.
    EXPECT_EQ(status(*viewer), "Karşı tarafın bağlantısı kesildi.");
}

TEST_F(SessionOverRelay, LosingTheRelayClosesBothAndTheNextConnectStartsAfresh) {
    auto host = makeHost();
    auto viewer = makeViewer();
    ticking = {host.get(), viewer.get()};
    activate(*host, *viewer);
    // Killing the relay drops both connections, so both sides end Disconnected with the same
    // status.
    relay->kill();
    ASSERT_TRUE(until([&] {
        return host->state() == SessionState::Disconnected &&
               viewer->state() == SessionState::Disconnected;
    }));
    const char* lost = "Relay bağlantısı kesildi veya TLS doğrulaması başarısız oldu.";
    EXPECT_EQ(status(*host), lost);
    EXPECT_EQ(status(*viewer), lost);
    EXPECT_EQ(host->model().at(kRelayLine).text, "Relay bağlantısı kapalı");
    // No tick period while Disconnected. Reconnect becomes available.
    EXPECT_EQ(host->tickPeriod(), std::nullopt);
    EXPECT_TRUE(host->model().at(kReconnectButton).enabled);

    // Only the code is set. The number box still holds the value typed by activate. Connect queues
    // the request on a new, open mailbox.
    viewer->setText(kSessionCodeBox, "12345678");
    viewer->command(kConnectButton);
    EXPECT_EQ(viewer->state(), SessionState::Queued);
    ASSERT_NE(viewer->mailbox(), nullptr);
    EXPECT_FALSE(viewer->mailbox()->status().closed);
}

TEST_F(SessionOverRelay, HostWithItsDefaultServicesCreatesItsIdentityAndRegisters) {
    // A fresh temporary home for the XDG config and data directories, so the default services
    // create their files inside it.
    remote::test::TempDir home;
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // Real default Host services are used instead of the fakes. They must create and store the
    // identity before registering.
    SessionContext host(ProcessRole::Host, settings, defaultHostServices(settings), clock);
    host.windowCreated();
    ticking = {&host};
    ASSERT_TRUE(until([&] { return host.state() == SessionState::Ready; })) << status(host);
    EXPECT_TRUE(std::filesystem::exists(home / "data/Tarvolin.Remote/HostDevice.dat"));
    // The stored identity is the one the relay registered.
    EXPECT_EQ(device::loadOrCreate({})->deviceNumber(), host.deviceNumber());
    // The clipboard toggle is disabled for this Host.
    EXPECT_FALSE(host.model().at(kClipboardToggle).enabled);
}

}  // namespace
}  // namespace tarvolin::remote::session
