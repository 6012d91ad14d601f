/*
 * Implements the session controller that a Host window and a Viewer tab share. One SessionContext
 * holds the relay mailbox, the session flags and the ControlModel, and branches on isHost_ for
 * role-specific steps. The view reports window events, commands, text and check changes and calls
 * tick on the period from tickPeriod; windowCreated, tick, command, setText and setChecked run
 * inside guarded, so a thrown std::exception closes the connection. tick feeds inbound messages to
 * dispatch, which checks them against the current state and passes active-session traffic to
 * dispatchActive. Most changes end in refreshControls, which derives the controls' enabled and
 * shown flags from those fields.
 */
#include "session/session_context.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "base/debug_log.h"
#include "platform/local_session.h"
#include "relay/framing.h"
#include "session/session_texts.h"

namespace tarvolin::remote::session {

namespace t = texts;

// Bounds of the monitors a selection names: all of them, one id, or the primary. For kAllMonitors
// every rectangle is merged, e.g. (0,0,1920,1080) and (1920,0,3840,1200) give (0,0,3840,1200). For
// one id or the primary, the loop stops at the first match. With no match the result stays a
// default Rect.
Rect selectionBounds(const std::vector<MonitorEntry>& monitors, std::uint64_t selection) {
    Rect result;
    bool first = true;
    for (const MonitorEntry& m : monitors) {
        const bool take = selection == kAllMonitors || m.id == selection ||
                          (selection == kPrimaryMonitor && m.primary);
        if (!take) {
            continue;
        }
        if (first) {
            result = {m.left, m.top, m.right, m.bottom};
            first = false;
        } else {
            result.left = std::min(result.left, m.left);
            result.top = std::min(result.top, m.top);
            result.right = std::max(result.right, m.right);
            result.bottom = std::max(result.bottom, m.bottom);
        }
        if (selection != kAllMonitors) {
            break;
        }
    }
    return result;
}

namespace {

// Connector of the default services. Host connections each get a new mailbox built from the
// endpoint and clock, while Viewer connections are created on the loop given at construction.
class DefaultRelayConnector final : public RelayConnector {
public:
    DefaultRelayConnector(RelayEndpoint relay, ClientLoop* viewerLoop, MonotonicClock& clock)
        : relay_(std::move(relay)), viewerLoop_(viewerLoop), clock_(clock) {}
    std::shared_ptr<ClientMailbox> connectHost(
        std::shared_ptr<const device::Identity> identity) override {
        return ClientMailbox::createHost(relay_, std::move(identity), clock_);
    }
    std::shared_ptr<ClientMailbox> connectViewer() override {
        // A connector made with a null loop, as the Host's is, has no loop for Viewer connections
        // and throws.
        if (viewerLoop_ == nullptr) {
            throw std::logic_error("No shared client loop for Viewer connections");
        }
        return ClientMailbox::createViewer(*viewerLoop_);
    }

private:
    RelayEndpoint relay_;
    ClientLoop* viewerLoop_;
    // Held by reference, so the clock must outlive the connector.
    MonotonicClock& clock_;
};

}  // namespace

std::unique_ptr<RelayConnector> makeRelayConnector(RelayEndpoint relay, ClientLoop* viewerLoop,
                                                   MonotonicClock& clock) {
    return std::make_unique<DefaultRelayConnector>(std::move(relay), viewerLoop, clock);
}

// viewVisible_ starts true only for the Host, so a Viewer ignores every command until its view is
// reported visible.
SessionContext::SessionContext(ProcessRole role, Settings settings, SessionServices services,
                               MonotonicClock& clock)
    : isHost_(role == ProcessRole::Host),
      settings_(std::move(settings)),
      services_(std::move(services)),
      clock_(clock),
      viewVisible_(isHost_) {
    // Sets a control's text; the statements below fill the fixed texts of this role.
    const auto text = [&](int id, std::string_view value) { model_.at(id).text = value; };
    text(kRelayLine, t::kRelayPreparing);
    text(kReconnectButton, "Yeniden bağlan");
    text(kEndButton, "Oturumu sonlandır");
    text(kClipboardToggle, isHost_ ? "Pano paylaşımı" : "Pano");
    text(kSendFilesButton, "Dosya gönder");
    text(kAcceptTransferButton, "Almayı onayla");
    text(kCancelTransferButton, "Transferi iptal et");
    if (isHost_) {
        text(kCopyDeviceButton, "Cihazı kopyala");
        text(kCopyCodeButton, "Kopyala");
        text(kRenewButton, "Yenile");
        text(kPermissionsCaption, "İstenen izinler");
        text(kScreenSharingLine, "Ekran paylaşımı · Kabul edilirse açılır");
        text(kAllowControlBox, "Klavye ve fare kontrolüne de izin ver");
        text(kAllowClipboardBox, "Pano paylaşımına izin ver");
        text(kClipboardNote, "Pano için Viewer da izin vermelidir. Dosya aktarımı ayrıca onaylanır.");
        text(kRejectButton, "Reddet");
        text(kAcceptButton, "Kabul Et");
        model_.windowTitle = t::kHostTitle;
        // Brings the approval panel to its cleared form before the first refreshControls.
        resetApprovalPanel();
    } else {
        text(kConnectButton, "Bağlan");
        text(kActualSizeButton, "Gerçek boyut");
        text(kFullScreenButton, "Tam ekran");
        text(kUnicodeTextBox, "Unicode metin");
        model_.tabTitle = t::kNewTab;
        model_.roleLabel = t::kRoleViewer;
        // With a history service, the operator name remembered there fills the box and is kept in
        // syncedOperatorName_.
        if (services_.history) {
            syncedOperatorName_ = services_.history->rememberedOperatorName();
            model_.at(kOperatorNameBox).text = syncedOperatorName_;
        }
    }
    // Computes the flags once, so the model matches the initial state before windowCreated.
    refreshControls();
}

SessionContext::~SessionContext() {
    // Teardown runs here if the view never reported destruction; destroyed_ keeps it from running
    // twice.
    if (!destroyed_) {
        windowDestroyed();
    }
}

// ---- Boundaries ---------------------------------------------------------------

void SessionContext::guarded(const std::function<void()>& handler) {
    // A std::exception from the handler is logged and closes the connection with the
    // application-error text. A second one thrown by that close is only logged, so no
    // std::exception leaves the boundary.
    try {
        handler();
    } catch (const std::exception& error) {
        debugLog(error.what());
        try {
            closeConnection(t::kApplicationError);
        } catch (const std::exception& again) {
            debugLog(again.what());
        }
    }
}

void SessionContext::windowCreated() {
    guarded([&] {
        if (isHost_) {
            hostWindowCreated();
        } else {
            // A Viewer starts disconnected: its relay line reads closed until the user connects.
            setRelayLine(t::kRelayClosed);
            showStatus(t::kViewerStart);
            refreshControls();
        }
    });
}

void SessionContext::windowDestroyed() {
    if (destroyed_) {
        return;
    }
    destroyed_ = true;
    // Clearing timerRunning_ makes tickPeriod return nullopt from now on.
    servicePoll_ = false;
    timerRunning_ = false;
    // History and session teardown may throw; the error is only logged, so the clipboard and
    // mailbox below are still released.
    try {
        finishHistory(t::kWindowClosed);
        resetSession();
    } catch (const std::exception& error) {
        debugLog(error.what());
    }
    clipboard_.reset();
    if (mailbox_) {
        // The mailbox is abandoned before it is dropped, as closeConnection also does.
        mailbox_->abandon();
        mailbox_.reset();
    }
}

std::optional<std::chrono::milliseconds> SessionContext::tickPeriod() const {
    // No period without a mailbox or with the timer stopped. Otherwise kVisiblePeriod while the
    // view is visible and kHiddenPeriod when it is not.
    if (!mailbox_ || !timerRunning_) {
        return std::nullopt;
    }
    return viewVisible_ ? kVisiblePeriod : kHiddenPeriod;
}

// ---- State --------------------------------------------------------------------

SessionState SessionContext::state() const noexcept {
    // The checks run in order and the first match wins. A queued request reads Queued even before
    // registration, and an active session reads Active whatever endedSessionId_ holds.
    if (!mailbox_) {
        return SessionState::Disconnected;
    }
    if (queuedRequest_) {
        return SessionState::Queued;
    }
    if (!registered_) {
        return SessionState::Connecting;
    }
    if (active_) {
        return SessionState::Active;
    }
    // An offer this side has not ended is Offered. Once endedSessionId_ is set the state is
    // Ending, until its SessionEnded clears the id in dispatch.
    if (sessionId_ != 0 && endedSessionId_ == 0) {
        return SessionState::Offered;
    }
    if (endedSessionId_ != 0) {
        return SessionState::Ending;
    }
    if (requestPending_) {
        return SessionState::Requested;
    }
    return SessionState::Ready;
}

bool SessionContext::busy() const noexcept {
    // True while any session step is under way, including waiting for the relay to confirm an
    // ended session. refreshControls uses it to lock reconnecting, copying, renewing and the
    // Viewer's input boxes.
    return sessionId_ != 0 || active_ || requestPending_ || queuedRequest_.has_value() ||
           endedSessionId_ != 0;
}

// ---- Core operations -----------------------------------------------------------

void SessionContext::reconnect() {
    // A Host prepares its connection in hostPrepareReconnect and may refuse. A Viewer abandons any
    // current mailbox and opens a new one through the connector.
    if (isHost_) {
        if (!hostPrepareReconnect()) {
            return;
        }
    } else {
        if (mailbox_) {
            mailbox_->abandon();
        }
        mailbox_ = services_.relay->connectViewer();
    }
    // registered_ stays false until the relay confirms registration, e.g. with ViewerReady for a
    // Viewer.
    timerRunning_ = true;
    registered_ = false;
    relayText_.clear();
    setRelayLine(t::kRelayConnecting);
    model_.at(kStatusLine).text = isHost_ ? t::kHostWaitingApproval : t::kViewerStart;
    notifyShell();
    refreshTray();
    refreshControls();
}

bool SessionContext::send(RelayMessage&& message) {
    // A missing mailbox or a refused send closes the whole connection with the queue-full text.
    // Callers check the result because mailbox_ is null afterwards.
    if (!mailbox_ || !mailbox_->send(std::move(message))) {
        closeConnection(t::kQueueFull);
        return false;
    }
    return true;
}

void SessionContext::notifyShell() {
    // Only a Viewer counts shell notifications; a Host changes nothing here.
    if (!isHost_) {
        ++model_.shellNotifications;
    }
}

void SessionContext::showStatus(std::string_view text) {
    model_.at(kStatusLine).text = text;
    notifyShell();
    refreshTray();
}

void SessionContext::setRelayLine(std::string_view text) {
    // relayText_ mirrors the line so that tick can skip rewriting an unchanged connected text.
    relayText_ = text;
    model_.at(kRelayLine).text = text;
}

void SessionContext::closeConnection(std::string_view text) {
    // Full teardown: the history record, the session fields and the mailbox. Clearing
    // endedSessionId_ and registered_ means no late SessionEnded is awaited and a new connection
    // starts unregistered.
    finishHistory(text);
    resetSession();
    endedSessionId_ = 0;
    registered_ = false;
    if (mailbox_) {
        mailbox_->abandon();
        mailbox_.reset();
    }
    if (isHost_) {
        // The Host's session code belongs to the connection, so it is cleared with it.
        codeText_.clear();
        model_.at(kSessionCodeBox).text.clear();
    }
    setRelayLine(t::kRelayClosed);
    model_.at(kStatusLine).text = text;
    notifyShell();
    refreshTray();
    // Stopping the timer makes tickPeriod return nullopt until reconnect starts it again.
    timerRunning_ = false;
    refreshControls();
}

void SessionContext::endSession(std::string_view text) {
    // Without a session there is nothing to end with the peer, so the whole connection is closed
    // instead.
    if (sessionId_ == 0) {
        closeConnection(text);
        return;
    }
    finishHistory(text);
    // The id is saved before resetSession zeroes sessionId_. Stored as endedSessionId_, it makes
    // dispatch drop that session's late messages until its SessionEnded arrives.
    const std::uint64_t id = sessionId_;
    resetSession();
    endedSessionId_ = id;
    // Outbound messages still queued for the session are cancelled before EndSession is queued.
    mailbox_->cancel(id);
    // If the send fails, send has already closed the connection and set the status, so nothing
    // more is shown.
    if (send(encode(EndSession{}, id))) {
        showStatus(text);
        refreshControls();
    }
}

void SessionContext::switchClipboardOff() {
    clipboardActive_ = false;
    // Also drops clipboard data still waiting to be applied, so it cannot land after exchange
    // stops.
    pendingClipboard_.reset();
    if (clipboard_) {
        clipboard_->setActive(false);
    }
}

// Returns every per-session field to its idle value but keeps the connection, registration and
// endedSessionId_. This lets it serve both a full close and an end that still awaits confirmation.
void SessionContext::resetSession() {
    transfers_.reset();
    active_ = false;
    paused_ = false;
    streamExpected_ = false;
    monitorSwitching_ = false;
    requestPending_ = false;
    decisionSent_ = false;
    approved_ = false;
    controlAllowed_ = false;
    clipboardAllowed_ = false;
    controlGranted_ = false;
    layoutGeneration_ = 0;
    selectSerial_ = 0;
    viewStateSequence_ = 0;
    // The monitor selection falls back to the primary monitor for the next session.
    selectedMonitor_ = kPrimaryMonitor;
    monitorList_.reset();
    captureRect_ = {};
    monitorListReceived_ = false;
    sessionId_ = 0;
    queuedRequest_.reset();
    switchClipboardOff();
    // The toggle is unchecked, so the next session starts with clipboard sharing off.
    model_.at(kClipboardToggle).checked = false;
    hostMedia_.reset();
    viewerMedia_.reset();
    keptFrame_ = 0;
    keptFramePresented_ = true;
    if (isHost_) {
        if (services_.injector) {
            // The injector releases everything when a session ends on the Host.
            services_.injector->releaseAll();
        }
        resetApprovalPanel();
        model_.hotkeyRegistered = false;
        model_.topMost = false;
        model_.windowTitle = t::kHostTitle;
        model_.at(kStatisticsLine).text.clear();
    } else {
        viewerMonitors_.clear();
        model_.monitorItems.clear();
        model_.monitorIndex = -1;
        model_.at(kActualSizeButton).text = "Gerçek boyut";
        model_.at(kStatisticsLine).text.clear();
        // A repaint is requested so the remote view is redrawn without the ended session.
        ++model_.repaints;
    }
}

void SessionContext::finishHistory(std::string_view text) {
    // Writes the open record at most once. It is moved out and reset before storing, so a throwing
    // store cannot lead to a second write.
    if (!history_) {
        return;
    }
    HistoryRecord record = std::move(*history_);
    history_.reset();
    // The end is never earlier than the start, even if the wall clock stepped back during the
    // session.
    record.end = std::max(record.start, services_.wallClock());
    record.endText = text;
    // A failing store only writes a debug note and never aborts the teardown that called it.
    try {
        services_.history->store(record);
    } catch (const std::exception&) {
        debugWrite("Tarvolin.Remote: local connection history could not be saved.\n");
    }
}

// ---- The tick ---------------------------------------------------------------------

void SessionContext::tick() {
    // Order matters: local-session events, then the connection status, then inbound messages, then
    // the relay line and timers. Any handler may close the connection, so mailbox_ is checked
    // again after each event and message.
    guarded([&] {
        if (!mailbox_) {
            return;
        }
        if (isHost_ && services_.localSession) {
            for (const LocalSessionEvent event : services_.localSession->takeEvents()) {
                localSessionEvent(event);
                if (!mailbox_) {
                    return;
                }
            }
        }
        const ConnectionStatus status = mailbox_->status();
        // A closed connection ends everything with the lost-relay text; its error text, when
        // present, only goes to the debug log.
        if (status.closed) {
            if (!status.error.empty()) {
                debugLog(status.error);
            }
            closeConnection(t::kRelayLost);
            return;
        }
        codeRegisteredThisTick_ = false;
        for (RelayMessage& message : mailbox_->takeInbound()) {
            dispatch(std::move(message));
            if (!mailbox_) {
                return;
            }
        }
        // The connected line is prefix, host, colon and port. It is written only when it differs
        // from relayText_, so a steady connection does not rewrite it every tick.
        if (status.connected && registered_) {
            const std::string text = std::string(t::kRelayConnectedPrefix) + settings_.relayHost +
                                     ":" + std::to_string(settings_.relayPort);
            if (text != relayText_) {
                setRelayLine(text);
            }
        }
        const auto now = clock_.now();
        // An active session runs the role tick, which refreshes controls itself. Otherwise the
        // Host checks its code expiry and the controls are refreshed here, so an expired code
        // disables its copy button.
        if (active_) {
            tickActiveCommon(now);
        } else {
            if (isHost_) {
                hostCodeExpiry(now);
            }
            refreshControls();
        }
    });
}

void SessionContext::tickActiveCommon(MonotonicClock::TimePoint now) {
    if (isHost_) {
        hostMonitorPoll(now);
        // The Host's monitor poll may end the session, so active_ is checked again before going
        // on.
        if (!active_) {
            return;
        }
    }
    if (transfers_) {
        // Each batch of completed files is reported once. The clipboard text is used only for a
        // clipboard transfer while exchange is on; otherwise the folder text is shown.
        const TransferEngine::Completed done = transfers_->takeCompleted();
        if (done.files > 0) {
            const bool exchange = clipboardActive_ && (isHost_ || foreground_);
            showStatus(done.clipboardTransfer && exchange ? t::kFilesReadyOnClipboard
                                                          : t::kFilesInFolder);
        }
    }
    // A false result from the role tick stops this pass, skipping clipboard work and the refresh.
    if (!(isHost_ ? hostTick(now) : viewerTick(now))) {
        return;
    }
    const bool exchangeAllowed = isHost_ || foreground_;
    // Data that failed on arrival is retried each tick. It is dropped once applied, once its 300
    // ms deadline passes, or when exchange is no longer allowed; a failed retry within the
    // deadline keeps it.
    if (pendingClipboard_) {
        if (exchangeAllowed && clipboard_ && now <= pendingClipboardDeadline_ &&
            clipboard_->apply(*pendingClipboard_)) {
            pendingClipboard_.reset();
        } else if (!exchangeAllowed || now > pendingClipboardDeadline_) {
            pendingClipboard_.reset();
        }
    }
    pumpClipboard();
    refreshControls();
}

void SessionContext::pumpClipboard() {
    // Sends at most one outgoing clipboard message per call, and only in an active session with
    // exchange on; a Viewer sends only in the foreground.
    if (!active_ || !clipboardActive_ || !clipboard_ || (!isHost_ && !foreground_)) {
        return;
    }
    if (auto outgoing = clipboard_->takeOutgoing(sessionId_)) {
        send(std::move(*outgoing));
    }
}

// ---- Dispatch -----------------------------------------------------------------------

void SessionContext::dispatch(RelayMessage&& message) {
    // Messages of a session this side has ended are dropped. Only its SessionEnded clears
    // endedSessionId_, which frees the controls that busy() locked.
    if (message.sessionId != 0 && message.sessionId == endedSessionId_) {
        if (message.is(MessageType::SessionEnded)) {
            endedSessionId_ = 0;
            refreshControls();
        }
        return;
    }
    // Each case returns once it accepts the message. A break reaches the throw at the end, which
    // guarded turns into closing the connection.
    switch (message.messageType()) {
        case MessageType::ViewerReady:
            if (!isHost_) {
                registered_ = true;
                // A request made before registration was kept in queuedRequest_ and is sent now.
                if (queuedRequest_) {
                    std::vector<std::uint8_t> body = std::move(*queuedRequest_);
                    queuedRequest_.reset();
                    viewerSendRequest(std::move(body));
                }
                refreshControls();
                return;
            }
            break;
        case MessageType::HostRegistered:
            if (isHost_ && !active_ && sessionId_ == 0) {
                hostRegistered(message);
                return;
            }
            break;
        case MessageType::SessionOffer:
            if (sessionId_ == 0 && endedSessionId_ == 0) {
                if (isHost_) {
                    hostOffer(message);
                    return;
                }
                // For a Viewer, an offer with an empty payload answers its pending request and
                // carries the session id; from then on the state is Offered.
                if (requestPending_ && message.payload.empty()) {
                    sessionId_ = message.sessionId;
                    requestPending_ = false;
                    model_.at(kSessionCodeBox).text.clear();
                    showStatus(t::kWaitingForHost);
                    refreshControls();
                    return;
                }
            }
            break;
        case MessageType::SessionActive:
            // Activation is accepted only for the offered session that has not been ended; any
            // other SessionActive throws at once.
            if (!active_ && sessionId_ != 0 && sessionId_ == message.sessionId &&
                endedSessionId_ == 0) {
                if (isHost_) {
                    hostActive(message);
                } else {
                    viewerActive(message);
                }
                return;
            }
            throw std::runtime_error(std::string(t::kActiveWithoutApproval));
        case MessageType::SessionEnded:
            // Accepted for the current session's id. With no session it is accepted on the Host,
            // or on a Viewer whose request is pending, covering an end before any offer.
            if ((sessionId_ != 0 && message.sessionId == sessionId_) ||
                (sessionId_ == 0 && (isHost_ || requestPending_))) {
                const std::string_view text = endReasonText(decodeAs<SessionEnded>(message).reason);
                finishHistory(text);
                resetSession();
                showStatus(text);
                refreshControls();
                return;
            }
            break;
        case MessageType::RequestFailed:
            // Only a Viewer with a pending request takes a failure. The session fields stay as
            // they are, since no session id was assigned yet.
            if (!isHost_ && requestPending_) {
                requestPending_ = false;
                const std::string_view text =
                    endReasonText(decodeAs<RequestFailed>(message).reason);
                finishHistory(text);
                showStatus(text);
                refreshControls();
                return;
            }
            break;
        case MessageType::DeviceInUse:
            // Accepted only before the Host registers, and it closes the connection.
            if (isHost_ && !active_ && sessionId_ == 0 && !registered_) {
                closeConnection(t::kDeviceInUse);
                return;
            }
            break;
        default:
            // Every other type is handled only inside the active session with the matching id.
            if (active_ && message.sessionId == sessionId_) {
                dispatchActive(std::move(message));
                return;
            }
            break;
    }
    throw std::runtime_error(std::string(t::kRejectedInState));
}

void SessionContext::dispatchActive(RelayMessage&& message) {
    // wrongRole throws, so a message meant for the other role is rejected and the connection
    // closes through guarded.
    const auto wrongRole = [] { throw std::runtime_error(std::string(t::kRejectedInRole)); };
    switch (message.messageType()) {
        case MessageType::ClipboardPermission: {
            const bool peerOn = decodeAs<ClipboardPermission>(message).enabled;
            // Exchange is on only if the peer allows it, a clipboard service exists, the toggle is
            // checked, and the Host is not paused or the Viewer is in the foreground. For example,
            // peer on but toggle unchecked keeps it off.
            clipboardActive_ = peerOn && clipboard_ && model_.at(kClipboardToggle).checked &&
                               (isHost_ ? !paused_ : foreground_);
            if (clipboard_) {
                clipboard_->setActive(clipboardActive_);
            }
            if (!clipboardActive_) {
                switchClipboardOff();
            }
            return;
        }
        case MessageType::StreamSettings:
            if (!isHost_) {
                wrongRole();
            }
            hostStreamSettings(message);
            return;
        case MessageType::VideoFormat:
        case MessageType::VideoAccessUnit:
            if (isHost_) {
                wrongRole();
            }
            viewerVideo(std::move(message));
            return;
        case MessageType::InputEvent:
            // Input events are dropped silently unless the Host granted control.
            if (isHost_ && controlGranted_) {
                hostInput(message);
            }
            return;
        case MessageType::ClipboardData:
            // Data the clipboard cannot apply now is kept for 300 ms and retried by
            // tickActiveCommon; a newer message replaces it.
            if (clipboardActive_ && clipboard_ && (isHost_ || foreground_) &&
                !clipboard_->apply(message)) {
                pendingClipboard_ = std::move(message);
                pendingClipboardDeadline_ = clock_.now() + std::chrono::milliseconds(300);
            }
            return;
        case MessageType::ViewState:
            if (isHost_) {
                hostViewState(message);
            } else {
                viewerViewStateEcho(message);
            }
            return;
        case MessageType::SelectMonitor:
            if (!isHost_) {
                wrongRole();
            }
            hostSelectMonitor(message);
            return;
        case MessageType::MonitorList:
            if (isHost_) {
                wrongRole();
            }
            viewerMonitorList(message);
            return;
        case MessageType::PointerEvent:
            if (!isHost_) {
                wrongRole();
            }
            hostPointer(message);
            return;
        case MessageType::FileTransfer:
            handleFileTransfer(std::move(message));
            return;
        default:
            wrongRole();
    }
}

void SessionContext::handleFileTransfer(RelayMessage&& message) {
    const FileTransfer transfer = decodeAs<FileTransfer>(message);
    const bool exchange = clipboardActive_ && (isHost_ || foreground_);
    const bool offer = transfer.op == TransferOp::Offer;
    if ((offer && transfer.clipboardCopy && !exchange) || (!transfers_ && !services_.transfers)) {
        // Refused here: a clipboard transfer without clipboard exchange, or no
        // transfer engine in this program. Other operations of an unknown
        // transfer are dropped.
        if (offer) {
            // Only an offer gets an answer: a Cancel with the same transfer id.
            send(encode(FileTransfer{.op = TransferOp::Cancel, .transferId = transfer.transferId},
                        sessionId_));
        }
        return;
    }
    if (!transfers_) {
        // The engine is made on first use, sharing the mailbox and session id; the last argument
        // is 1 on the Host and 2 on the Viewer.
        transfers_ = services_.transfers(mailbox_, sessionId_, isHost_ ? 1 : 2);
    }
    // When the engine refuses a message, every transfer is cancelled and the status reports the
    // full queue.
    if (!transfers_->handle(std::move(message))) {
        transfers_->cancelAll();
        showStatus(t::kTransferQueueFull);
    }
}

// ---- Commands ---------------------------------------------------------------------------

void SessionContext::command(int controlId) {
    guarded([&] {
        // Ids outside the model are ignored, as are disabled or hidden controls and any Viewer
        // command while its view is hidden, so a stale click has no effect.
        if (controlId < kFirstControl || controlId > kLastControl) {
            return;
        }
        const ControlState& control = model_.at(controlId);
        if (!control.enabled || !control.shown || (!isHost_ && !viewVisible_)) {
            return;
        }
        switch (controlId) {
            case kReconnectButton:
                reconnect();
                break;
            case kEndButton:
                endSession(t::kSessionEnded);
                break;
            case kCopyDeviceButton:
                if (isHost_) {
                    // The device number is copied in its plain decimal form.
                    hostCopy(std::to_string(deviceNumber_));
                }
                break;
            case kCopyCodeButton:
                if (isHost_) {
                    hostCopy(codeText_);
                }
                break;
            case kRenewButton:
                if (isHost_) {
                    send(encode(RenewCode{}));
                }
                break;
            case kAcceptButton:
            case kRejectButton:
                if (isHost_) {
                    hostDecide(controlId == kAcceptButton);
                }
                break;
            case kConnectButton:
                if (!isHost_) {
                    viewerConnect();
                }
                break;
            default:
                break;
        }
    });
}

void SessionContext::setText(int controlId, std::string utf8) {
    guarded([&] {
        // Only a Viewer accepts typed text, and only for the device number, session code and
        // operator name boxes.
        if (isHost_ || (controlId != kDeviceNumberBox && controlId != kSessionCodeBox &&
                        controlId != kOperatorNameBox)) {
            return;
        }
        if (controlId == kDeviceNumberBox) {
            // Blanks are dropped, and any other non-digit marks the text as not all digits. Such
            // text, or text with more than nine digits, is stored unchanged. Example: "1234567"
            // becomes "123 456 7".
            std::string digits;
            bool allDigits = true;
            for (const char c : utf8) {
                if (c == ' ') {
                    continue;
                }
                allDigits = allDigits && c >= '0' && c <= '9';
                digits.push_back(c);
            }
            if (allDigits && digits.size() <= 9) {
                // Grouped as it is read aloud: a blank before every third digit.
                std::string grouped;
                for (std::size_t i = 0; i < digits.size(); ++i) {
                    if (i > 0 && i % 3 == 0) {
                        grouped.push_back(' ');
                    }
                    grouped.push_back(digits[i]);
                }
                utf8 = grouped;
            }
        }
        model_.at(controlId).text = std::move(utf8);
    });
}

void SessionContext::setChecked(int controlId, bool checked) {
    guarded([&] {
        // Changes to hidden or disabled controls are ignored. The two permission boxes change only
        // on the Host; the clipboard toggle changes only during an active session.
        ControlState& control = model_.at(controlId);
        if (!control.enabled || !control.shown) {
            return;
        }
        if (controlId == kAllowControlBox || controlId == kAllowClipboardBox) {
            if (isHost_) {
                control.checked = checked;
            }
            return;
        }
        if (controlId != kClipboardToggle || !active_) {
            return;
        }
        control.checked = checked;
        // Turning it off also cancels this session's queued clipboard data before the peer is
        // told.
        if (!checked) {
            switchClipboardOff();
            mailbox_->cancel(sessionId_, static_cast<std::uint8_t>(MessageType::ClipboardData));
        }
        // The peer is told in both directions. Exchange turns on only when the peer's
        // ClipboardPermission arrives in dispatchActive.
        send(encode(ClipboardPermission{checked}, sessionId_));
        refreshControls();
    });
}

// ---- Controls ----------------------------------------------------------------------------

void SessionContext::refreshControls() {
    // Recomputes enabled and shown from the session fields alone, so a second call without a
    // change gives the same result.
    const bool isBusy = busy();
    const bool offered = sessionId_ != 0 && !active_ && endedSessionId_ == 0;
    const bool queued = queuedRequest_.has_value();
    const bool usableClipboard = clipboard_ && clipboard_->usable();
    const bool wtsRegistered = services_.localSession && services_.localSession->registered();
    const auto set = [&](int id, bool enabled, bool shown) {
        ControlState& c = model_.at(id);
        c.enabled = enabled;
        c.shown = shown;
    };

    // Reconnecting needs an idle session. An installed Host also needs a known service status of 3
    // and a registered local-session watcher.
    const bool reconnectAllowed =
        !isBusy && (!isHost_ || !settings_.installed ||
                    (serviceStatusKnown_ && serviceStatus_ == 3 && wtsRegistered));
    const bool endEnabled = active_ || requestPending_ || queued || (!isHost_ && offered);
    model_.at(kEndButton).text = active_ ? "Bitir" : "Oturumu sonlandır";
    const bool clipboardToggleEnabled =
        isHost_ ? (!paused_ && usableClipboard)
                : (foreground_ && viewVisible_ && streamExpected_ && usableClipboard);
    set(kClipboardToggle, clipboardToggleEnabled, active_);
    model_.at(kClipboardToggle).text = isHost_ ? (clipboardActive_ ? "Pano paylaşımı açık"
                                                                   : "Pano paylaşımı")
                                               : (clipboardActive_ ? "Pano açık" : "Pano");
    set(kSendFilesButton, active_, isHost_ && active_);
    set(kAcceptTransferButton, false, isHost_ && active_);
    set(kCancelTransferButton, transfers_ != nullptr, isHost_ && active_);
    set(kTransferLine, true, isHost_ && active_);
    // The dot shows Active over Registered over Idle.
    model_.dot = active_ ? StatusDot::Active : registered_ ? StatusDot::Registered : StatusDot::Idle;

    if (isHost_) {
        const bool panel = offered;
        // panelAppeared is true only on the refresh where the panel first shows, so focus moves to
        // the control box once, not on every tick.
        const bool panelAppeared = panel && !model_.approvalPanelShown;
        model_.approvalPanelShown = panel;
        // The copy-code button is enabled only before the code expires on the clock.
        const bool codeValid = !codeText_.empty() && clock_.now() < codeExpiry_;
        set(kReconnectButton, reconnectAllowed, !panel);
        set(kEndButton, endEnabled, !panel);
        set(kStatisticsLine, true, active_);
        set(kCopyDeviceButton, deviceNumber_ != 0 && !isBusy, !panel);
        set(kCopyCodeButton, registered_ && codeValid && !isBusy, !panel);
        set(kRenewButton, registered_ && deviceNumber_ != 0 && !isBusy, !panel);
        set(kDeviceNumberBox, true, !panel);
        set(kSessionCodeBox, true, !panel);
        set(kRelayLine, true, !panel);
        // The choices stay shown but become disabled once a decision is sent, until the offer
        // ends.
        const bool deciding = panel && !decisionSent_;
        for (const int id : {kRequesterCaption, kRequesterName, kPermissionsCaption,
                             kScreenSharingLine, kClipboardNote}) {
            set(id, true, panel);
        }
        for (const int id : {kAllowControlBox, kAllowClipboardBox, kRejectButton, kAcceptButton}) {
            set(id, deciding, panel);
        }
        // Viewer-only controls are hidden and disabled on the Host.
        for (const int id : {kConnectButton, kQualityBox, kActualSizeButton, kFullScreenButton,
                             kUnicodeTextBox, kMonitorBox, kOperatorNameBox}) {
            set(id, false, false);
        }
        model_.roleLabel = panel ? t::kRoleApproval
                                 : settings_.installed ? t::kRoleInstalled : t::kRolePortable;
        if (panelAppeared) {
            model_.focusRequest = kAllowControlBox;
        }
    } else {
        set(kReconnectButton, reconnectAllowed, !active_);
        set(kEndButton, endEnabled, queued || requestPending_ || offered || active_);
        set(kStatisticsLine, true, true);
        set(kRelayLine, true, !active_);
        set(kDeviceNumberBox, !isBusy, !active_);
        set(kSessionCodeBox, !isBusy, !active_);
        set(kOperatorNameBox, !isBusy, !active_);
        set(kConnectButton, !isBusy && (!mailbox_ || registered_), !active_);
        set(kQualityBox, active_, active_);
        set(kMonitorBox, active_ && monitorListReceived_ && !monitorSwitching_, active_);
        set(kActualSizeButton, active_, false);
        set(kFullScreenButton, active_, active_);
        set(kUnicodeTextBox, active_ && controlGranted_, false);
        set(kSendFilesButton, active_, false);
        set(kAcceptTransferButton, false, false);
        set(kCancelTransferButton, transfers_ != nullptr, false);
        set(kTransferLine, true, false);
        // Host-only controls are hidden and disabled on a Viewer.
        for (const int id : {kCopyDeviceButton, kCopyCodeButton, kRenewButton, kAcceptButton,
                             kRejectButton, kAllowControlBox, kAllowClipboardBox, kRequesterCaption,
                             kRequesterName, kPermissionsCaption, kScreenSharingLine,
                             kClipboardNote}) {
            set(id, false, false);
        }
    }
}

}  // namespace tarvolin::remote::session
