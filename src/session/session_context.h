// The controller of one relay connection and of the at most one support session
// that runs over it: a Host process has one for its window, a Viewer one per
// tab. It polls its mailbox on a timer the view runs (tickPeriod()), dispatches
// every received message by role and state, drives the media pipelines and the
// other parts through SessionServices, and keeps the ControlModel that the view
// renders. It never blocks.
//
// Lives on the user-interface thread; owned by its window. Every public
// operation is a boundary: an error escaping a handler is written to the
// diagnostic output and closes the connection ("Oturum bir uygulama hatası
// nedeniyle kapandı."), as a window procedure would. The clock and the
// services must outlive it. The common core is session_context.cpp; the Host
// and Viewer flows are session_host.cpp and session_viewer.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "base/clock.h"
#include "relay/messages.h"
#include "session/control_model.h"
#include "session/session_services.h"

namespace tarvolin::remote {
enum class LocalSessionEvent;
}

namespace tarvolin::remote::session {

enum class ProcessRole { Host = 0, Viewer = 1 };

// The derived states of the controller.
enum class SessionState { Disconnected, Connecting, Ready, Queued, Requested, Offered, Active, Ending };

// A directory device the Viewer's form was filled from.
struct DirectoryDeviceRef {
    std::string id;
    std::string deviceNumber;  // plain decimal
    std::string displayName;
    std::string customerName;
};

class SessionContext final {
public:
    static constexpr auto kVisiblePeriod = std::chrono::milliseconds(16);
    static constexpr auto kHiddenPeriod = std::chrono::milliseconds(100);
    static constexpr auto kServicePollPeriod = std::chrono::milliseconds(1000);

    SessionContext(ProcessRole role, Settings settings, SessionServices services,
                   MonotonicClock& clock = steadyClock());
    ~SessionContext();
    SessionContext(const SessionContext&) = delete;
    SessionContext& operator=(const SessionContext&) = delete;

    // ---- Window life --------------------------------------------------------
    // The window and its controls exist: a portable Host connects, an installed
    // Host polls its service, a Viewer shows its start texts.
    void windowCreated();
    // The window goes away: no EndSession is sent; the mailbox is abandoned.
    void windowDestroyed();

    // ---- Timers ---------------------------------------------------------------
    // The tick period while a mailbox exists (16 ms visible, 100 ms hidden); none otherwise.
    std::optional<std::chrono::milliseconds> tickPeriod() const;
    void tick();
    // Installed Host: the service status poll, every second.
    bool servicePollRunning() const noexcept { return servicePoll_; }
    void pollService();

    // ---- Commands ---------------------------------------------------------------
    // A button or box command by control id; ignored while the control is disabled
    // (and, for a Viewer, while its view is hidden).
    void command(int controlId);
    // Text typed into an edit box (201, 202, 229).
    void setText(int controlId, std::string utf8);
    // A check box clicked or set (209, 230, 211).
    void setChecked(int controlId, bool checked);
    void selectQuality(int index);
    void selectMonitorIndex(int index);
    // The operator name box lost the focus (Viewer).
    void operatorNameFocusLost();
    // The form was filled from a directory device (Viewer).
    void fillFromDirectory(const DirectoryDeviceRef& device);

    // ---- Host window events --------------------------------------------------------
    void hotkeyPressed();
    // The user minimises the window; an active session ends first.
    void minimizeRequested();
    void localSessionEvent(LocalSessionEvent event);
    // The desktop session is ending (log-off, shutdown).
    void desktopSessionEnding();
    void trayEndSession();

    // ---- Viewer shell events ---------------------------------------------------------
    void setViewVisible(bool visible);
    void setForeground(bool foreground);

    // ---- State -----------------------------------------------------------------
    const ControlModel& model() const noexcept { return model_; }
    SessionState state() const noexcept;
    bool isHost() const noexcept { return isHost_; }
    bool registered() const noexcept { return registered_; }
    bool active() const noexcept { return active_; }
    bool controlGranted() const noexcept { return controlGranted_; }
    bool paused() const noexcept { return paused_; }
    bool streamExpected() const noexcept { return streamExpected_; }
    bool monitorSwitching() const noexcept { return monitorSwitching_; }
    std::uint64_t sessionId() const noexcept { return sessionId_; }
    std::uint64_t endedSessionId() const noexcept { return endedSessionId_; }
    std::uint32_t deviceNumber() const noexcept { return deviceNumber_; }
    std::uint32_t layoutGeneration() const noexcept { return layoutGeneration_; }
    std::uint64_t selectedMonitor() const noexcept { return selectedMonitor_; }
    const QualityProfile& streamSettings() const noexcept { return streamSettings_; }
    const std::shared_ptr<ClientMailbox>& mailbox() const noexcept { return mailbox_; }
    bool localSessionChanged() const noexcept { return localSessionChanged_; }
    bool hostMediaRunning() const noexcept { return hostMedia_ != nullptr; }
    bool viewerMediaRunning() const noexcept { return viewerMedia_ != nullptr; }

private:
    // Core
    void reconnect();
    bool send(RelayMessage&& message);
    void showStatus(std::string_view text);
    void closeConnection(std::string_view text);
    void endSession(std::string_view text);
    void resetSession();
    void finishHistory(std::string_view text);
    void dispatch(RelayMessage&& message);
    void dispatchActive(RelayMessage&& message);
    void refreshControls();
    void setRelayLine(std::string_view text);
    void notifyShell();
    void guarded(const std::function<void()>& handler);
    bool busy() const noexcept;
    void switchClipboardOff();
    void pumpClipboard();
    void handleFileTransfer(RelayMessage&& message);
    void tickActiveCommon(MonotonicClock::TimePoint now);

    // Host flow
    void hostWindowCreated();
    bool hostPrepareReconnect();
    void closeForServiceState(int status);
    void hostRegistered(const RelayMessage& message);
    void hostOffer(const RelayMessage& message);
    void hostDecide(bool approve);
    void hostActive(const RelayMessage& message);
    void hostStreamSettings(const RelayMessage& message);
    void hostViewState(const RelayMessage& message);
    void hostSelectMonitor(const RelayMessage& message);
    void hostInput(const RelayMessage& message);
    void hostPointer(const RelayMessage& message);
    void hostApplySelection(std::vector<MonitorEntry> monitors, std::uint64_t selection);
    void hostStartMedia(std::uint64_t monitor);
    void hostMonitorPoll(MonotonicClock::TimePoint now);
    bool hostTick(MonotonicClock::TimePoint now);
    void hostCodeExpiry(MonotonicClock::TimePoint now);
    bool inputDesktopAvailable();
    void hostCopy(const std::string& text);
    void refreshTray();
    void resetApprovalPanel();

    // Viewer flow
    void viewerConnect();
    void viewerSendRequest(std::vector<std::uint8_t> body);
    void viewerActive(const RelayMessage& message);
    void viewerStartDecode();
    void viewerSendViewState();
    void viewerViewStateEcho(const RelayMessage& message);
    void viewerVideo(RelayMessage&& message);
    void viewerMonitorList(const RelayMessage& message);
    void viewerSelectMonitor(std::uint64_t id, bool userChosen);
    void viewerReleaseInput();
    bool viewerTick(MonotonicClock::TimePoint now);
    void viewerQualityChanged(int index);
    void refreshOperatorName();
    void rememberOperatorName(const std::string& name);

    // Identity and configuration
    const bool isHost_;
    const Settings settings_;
    SessionServices services_;
    MonotonicClock& clock_;
    ControlModel model_;

    // Connection
    std::shared_ptr<ClientMailbox> mailbox_;
    std::shared_ptr<const device::Identity> identity_;
    std::uint32_t deviceNumber_ = 0;
    bool registered_ = false;
    MonotonicClock::TimePoint codeExpiry_{};
    std::string relayText_;

    // Session
    std::uint64_t sessionId_ = 0;
    std::uint64_t endedSessionId_ = 0;
    bool requestPending_ = false;
    std::optional<std::vector<std::uint8_t>> queuedRequest_;
    bool decisionSent_ = false;
    bool approved_ = false;
    bool controlAllowed_ = false;
    bool clipboardAllowed_ = false;
    bool active_ = false;
    bool controlGranted_ = false;
    bool clipboardActive_ = false;
    QualityProfile streamSettings_ = kDefaultQualityProfiles[kDefaultQualityProfileIndex];
    bool paused_ = false;
    bool viewVisible_;
    bool foreground_ = false;
    bool streamExpected_ = false;
    bool monitorSwitching_ = false;
    std::uint32_t layoutGeneration_ = 0;
    std::uint32_t selectSerial_ = 0;
    std::uint64_t viewStateSequence_ = 0;
    std::uint64_t selectedMonitor_ = kPrimaryMonitor;
    std::optional<std::vector<MonitorEntry>> monitorList_;  // Host: the list last sent
    std::vector<MonitorEntry> viewerMonitors_;              // Viewer: the list shown
    bool monitorListReceived_ = false;
    Rect captureRect_;
    MonotonicClock::TimePoint nextMonitorPoll_{};

    // Pipelines and parts
    std::unique_ptr<HostMedia> hostMedia_;
    std::unique_ptr<ViewerMedia> viewerMedia_;
    std::unique_ptr<ClipboardSharing> clipboard_;
    std::unique_ptr<TransferEngine> transfers_;
    std::optional<RelayMessage> pendingClipboard_;
    MonotonicClock::TimePoint pendingClipboardDeadline_{};

    // Statistics
    MonotonicClock::TimePoint statisticsTime_{};
    std::uint64_t statisticsCaptured_ = 0;
    std::uint64_t statisticsSent_ = 0;
    std::uint64_t statisticsDecoded_ = 0;
    std::uint64_t statisticsPresented_ = 0;
    std::uint64_t statisticsBytes_ = 0;
    std::uint64_t keptFrame_ = 0;
    bool keptFramePresented_ = true;
    std::uint64_t presentedFrames_ = 0;
    std::uint64_t replacedFrames_ = 0;
    MonotonicClock::TimePoint streamSettingsChanged_{};

    // Host window state
    bool servicePoll_ = false;
    int serviceStatus_ = 0;
    bool serviceStatusKnown_ = false;
    bool localSessionChanged_ = false;
    std::string codeText_;
    bool codeRegisteredThisTick_ = false;
    std::string lastTrayTip_;

    // Viewer state
    std::optional<DirectoryDeviceRef> directoryDevice_;
    std::string syncedOperatorName_;
    std::optional<HistoryRecord> history_;
    bool timerRunning_ = false;
    bool destroyed_ = false;
};

}  // namespace tarvolin::remote::session
