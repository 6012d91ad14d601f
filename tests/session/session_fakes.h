// Recording stand-ins for the parts the session controller drives but that are
// built elsewhere (media pipelines, monitors, injection, clipboard, transfer,
// history, the local login session). Each keeps what it was asked in a shared
// Log that the test reads; the test sets their answers. Test thread only.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/local_session.h"
#include "session/session_services.h"

namespace tarvolin::remote::session::test {

// Shared by the test and every fake that one fakeServices call builds. Counters and vectors record
// what the controller did. Plain fields hold the answers the test sets before the controller asks
// for them.
struct FakeLog {
    // Host media
    int hostMediaStarted = 0;
    // Rises in FakeHostMedia's constructor and falls in its destructor, so it counts live
    // pipelines. It drops back to 0 once the controller destroys the pipeline, while
    // hostMediaStarted only ever grows.
    int hostMediaRunning = 0;
    // Written by the hostMedia factory in fakeServices each time it creates a pipeline. Later
    // setProfile calls leave it alone, so it shows the start arguments of the newest pipeline.
    std::uint64_t lastMonitor = 0;
    QualityProfile lastProfile{};
    // Each setProfile call on any host pipeline, in order. Profiles given at creation do not
    // appear here.
    std::vector<QualityProfile> profileChanges;
    // Copied out by every stats() call. It starts with the encoder reported active.
    HostMediaStats hostStats{.encoderActive = true};
    // Viewer media
    int viewerMediaStarted = 0;
    // Same live-instance count as hostMediaRunning, kept by FakeViewerMedia.
    int viewerMediaRunning = 0;
    // The type of every message passed to enqueueVideo, recorded whether or not it was accepted.
    std::vector<std::uint8_t> videoTypes;
    ViewerMediaStats viewerStats;
    // Returned by every enqueueVideo call. Set it to false to make the pipeline refuse video while
    // still recording the types.
    bool acceptVideo = true;
    // Monitors and input
    std::vector<MonitorEntry> monitors;
    // injected and injectedRects grow together, so index i of each belongs to the same inject
    // call.
    std::vector<InputEvent> injected;
    std::vector<std::optional<Rect>> injectedRects;
    int releases = 0;
    // Clipboard, history
    bool clipboardUsable = true;
    // Every setActive argument, in call order.
    std::vector<bool> clipboardActive;
    std::vector<HistoryRecord> history;
    // FakeHistory both writes and reads this, so a name the controller remembers is the name it
    // reads back next.
    std::string rememberedName;
    std::vector<std::string> copied;
    // Local session
    bool sessionRegistered = true;
    bool desktopAvailable = true;
    // The test pushes events here. takeEvents drains the whole queue, so each event is delivered
    // exactly once.
    std::deque<LocalSessionEvent> sessionEvents;
};

class FakeHostMedia final : public HostMedia {
public:
    explicit FakeHostMedia(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {
        ++log_->hostMediaStarted;
        ++log_->hostMediaRunning;
    }
    ~FakeHostMedia() override { --log_->hostMediaRunning; }
    // Only appends to profileChanges. lastProfile keeps the value the pipeline was created with.
    void setProfile(const QualityProfile& p) override { log_->profileChanges.push_back(p); }
    HostMediaStats stats() override { return log_->hostStats; }

private:
    std::shared_ptr<FakeLog> log_;
};

class FakeViewerMedia final : public ViewerMedia {
public:
    explicit FakeViewerMedia(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {
        ++log_->viewerMediaStarted;
        ++log_->viewerMediaRunning;
    }
    ~FakeViewerMedia() override { --log_->viewerMediaRunning; }
    // The message is taken only to read its type and is then dropped.
    bool enqueueVideo(RelayMessage&& m) override {
        log_->videoTypes.push_back(m.type);
        return log_->acceptVideo;
    }
    ViewerMediaStats stats() override { return log_->viewerStats; }

private:
    std::shared_ptr<FakeLog> log_;
};

class FakeMonitors final : public MonitorSource {
public:
    explicit FakeMonitors(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
    std::vector<MonitorEntry> enumerate() override { return log_->monitors; }

private:
    std::shared_ptr<FakeLog> log_;
};

class FakeInjector final : public InputInjector {
public:
    explicit FakeInjector(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
    // Every call succeeds and is logged, so the test sees each event together with its optional
    // rectangle.
    bool inject(const InputEvent& e, const std::optional<Rect>& r) override {
        log_->injected.push_back(e);
        log_->injectedRects.push_back(r);
        return true;
    }
    void releaseAll() override { ++log_->releases; }

private:
    std::shared_ptr<FakeLog> log_;
};

class FakeClipboard final : public ClipboardSharing {
public:
    explicit FakeClipboard(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
    bool usable() const override { return log_->clipboardUsable; }
    void setActive(bool active) override { log_->clipboardActive.push_back(active); }
    // apply always succeeds and takeOutgoing always has nothing, so no clipboard data flows either
    // way. Only setActive calls leave a trace.
    bool apply(const RelayMessage&) override { return true; }
    std::optional<RelayMessage> takeOutgoing(std::uint64_t) override { return std::nullopt; }

private:
    std::shared_ptr<FakeLog> log_;
};

class FakeHistory final : public HistoryStore {
public:
    explicit FakeHistory(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
    void store(const HistoryRecord& r) override { log_->history.push_back(r); }
    std::string rememberedOperatorName() override { return log_->rememberedName; }
    void rememberOperatorName(const std::string& n) override { log_->rememberedName = n; }

private:
    std::shared_ptr<FakeLog> log_;
};

class FakeTextClipboard final : public TextClipboard {
public:
    explicit FakeTextClipboard(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
    bool setText(const std::string& text) override {
        log_->copied.push_back(text);
        return true;
    }

private:
    std::shared_ptr<FakeLog> log_;
};

class FakeLocalSession final : public LocalSessionWatcher {
public:
    explicit FakeLocalSession(std::shared_ptr<FakeLog> log) : log_(std::move(log)) {}
    bool registered() const override { return log_->sessionRegistered; }
    bool inputDesktopAvailable() override { return log_->desktopAvailable; }
    // Copies the queued events in order and then clears the queue, so a second call without new
    // pushes returns an empty vector.
    std::vector<LocalSessionEvent> takeEvents() override {
        std::vector<LocalSessionEvent> events(log_->sessionEvents.begin(),
                                              log_->sessionEvents.end());
        log_->sessionEvents.clear();
        return events;
    }

private:
    std::shared_ptr<FakeLog> log_;
};

// Every fake wired into one SessionServices, around `relay`.
inline SessionServices fakeServices(const std::shared_ptr<FakeLog>& log,
                                    std::shared_ptr<RelayConnector> relay,
                                    std::shared_ptr<const device::Identity> identity = nullptr) {
    // Every fake captures the same log. The media and clipboard factories build a new fake on each
    // call. localSession, monitors, injector, history and textClipboard are single instances
    // shared for the lifetime of these services.
    SessionServices s;
    s.relay = std::move(relay);
    // Returns the identity given here, which defaults to nullptr, on every call.
    s.openIdentity = [identity] { return identity; };
    // Reports the same constant on every call.
    s.serviceState = [] { return 3; };
    s.localSession = std::make_shared<FakeLocalSession>(log);
    // Ignores its first two arguments. It records the requested monitor and profile and then
    // builds a fresh FakeHostMedia, which raises both host media counters.
    s.hostMedia = [log](auto, auto, QualityProfile profile, std::uint64_t monitor) {
        log->lastMonitor = monitor;
        log->lastProfile = profile;
        return std::make_unique<FakeHostMedia>(log);
    };
    s.viewerMedia = [log] { return std::make_unique<FakeViewerMedia>(log); };
    s.monitors = std::make_shared<FakeMonitors>(log);
    s.injector = std::make_shared<FakeInjector>(log);
    s.clipboard = [log] { return std::make_unique<FakeClipboard>(log); };
    s.history = std::make_shared<FakeHistory>(log);
    s.textClipboard = std::make_shared<FakeTextClipboard>(log);
    return s;
}

}  // namespace tarvolin::remote::session::test
