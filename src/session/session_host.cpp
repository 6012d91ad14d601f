// The Host's flow: identity and registration, the session code, approval,
// streaming, monitors, remote input and the ways a session ends on this side.
#include <cstdio>
#include <stdexcept>

#include "base/debug_log.h"
#include "base/utf.h"
#include "device/installation.h"
#include "platform/local_session.h"
#include "session/session_context.h"
#include "session/session_texts.h"

namespace tarvolin::remote::session {

namespace t = texts;

// The clipboard part is created before either path so that hostActive can later test whether it is
// usable. An installed Host starts the once-a-second service poll and calls pollService at once,
// so the first status is handled without waiting a second. A portable Host connects straight away.
void SessionContext::hostWindowCreated() {
    if (services_.clipboard) {
        clipboard_ = services_.clipboard();
    }
    if (settings_.installed) {
        servicePoll_ = true;
        pollService();
    } else {
        reconnect();
    }
}

// This is reached with status 3 only when the local session part is not registered, because both
// callers reconnect when status 3 and registration hold together. The service's own text for a
// status is shown only while the local session part is registered; otherwise the unverified text
// is shown.
void SessionContext::closeForServiceState(int status) {
    const bool wts = services_.localSession && services_.localSession->registered();
    if (status == 3) {
        closeConnection(t::kSessionStateUnverified);
    } else {
        closeConnection(wts ? device::serviceStateText(status) : t::kSessionStateUnverified);
    }
}

// The code acts only on a change of status. The first poll always acts because serviceStatusKnown_
// starts false, and a missing serviceState function reads as status 0. With a registered local
// session, the sequence 3, 3, 0 reconnects once, then does nothing, then closes. The tray
// refreshes on every poll, so it also follows session changes.
void SessionContext::pollService() {
    guarded([&] {
        const int status = services_.serviceState ? services_.serviceState() : 0;
        if (!serviceStatusKnown_ || status != serviceStatus_) {
            serviceStatusKnown_ = true;
            serviceStatus_ = status;
            const bool wts = services_.localSession && services_.localSession->registered();
            if (status == 3 && wts) {
                reconnect();
            } else {
                closeForServiceState(status);
            }
        }
        refreshTray();
    });
}

// Returns false after the connection has already been closed with a text, either because the
// installed service check fails or because the identity or relay step threw. The identity is
// opened only once and kept across reconnects. The device number box is filled from that identity.
bool SessionContext::hostPrepareReconnect() {
    if (settings_.installed) {
        const int status = services_.serviceState ? services_.serviceState() : 0;
        const bool wts = services_.localSession && services_.localSession->registered();
        if (status != 3 || !wts) {
            closeForServiceState(status);
            return false;
        }
    }
    // The old mailbox is abandoned before a new one is made, so its leftover messages never reach
    // this controller. The shown code is cleared because a new registration brings a new one.
    if (mailbox_) {
        mailbox_->abandon();
        mailbox_.reset();
    }
    codeText_.clear();
    model_.at(kSessionCodeBox).text.clear();
    try {
        if (!identity_) {
            if (!services_.openIdentity) {
                throw std::runtime_error("No device identity store");
            }
            identity_ = services_.openIdentity();
            deviceNumber_ = identity_->deviceNumber();
            model_.at(kDeviceNumberBox).text = formatDeviceNumber(deviceNumber_);
        }
        mailbox_ = services_.relay->connectHost(identity_);
    } catch (const std::exception& error) {
        debugWrite("Tarvolin.Remote: persistent Host identity could not be opened.\n");
        debugLog(error.what());
        closeConnection(t::kIdentityUnavailable);
        return false;
    }
    return true;
}

// A registration for any device number other than the identity's closes the connection without
// marking it registered. The expiry counts from local receipt: a lifetime of 300 received at time
// T expires at T+300 s, and the status text shows 300.
void SessionContext::hostRegistered(const RelayMessage& message) {
    const auto registered = decodeAs<HostRegistered>(message);
    if (registered.deviceNumber != deviceNumber_) {
        closeConnection(t::kIdentityNotVerified);
        return;
    }
    registered_ = true;
    codeExpiry_ = clock_.now() + std::chrono::seconds(registered.lifetimeSeconds);
    codeRegisteredThisTick_ = true;
    model_.at(kDeviceNumberBox).text = formatDeviceNumber(deviceNumber_);
    codeText_ = formatSessionCode(registered.sessionCode);
    model_.at(kSessionCodeBox).text = codeText_;
    showStatus(std::string(t::kWaitingPrefix) + std::to_string(registered.lifetimeSeconds) +
               std::string(t::kWaitingSuffix));
    refreshControls();
}

// The code is cleared only while a device number exists and no session has been offered. Because
// codeText_ is then empty, the code expires and the status is shown only once per code.
void SessionContext::hostCodeExpiry(MonotonicClock::TimePoint now) {
    // A code that arrived in this very tick is shown for at least one tick, even
    // with a lifetime of 0.
    if (deviceNumber_ != 0 && sessionId_ == 0 && now >= codeExpiry_ && !codeText_.empty() &&
        !codeRegisteredThisTick_) {
        codeText_.clear();
        model_.at(kSessionCodeBox).text.clear();
        showStatus(t::kCodeExpired);
    }
}

// With no local session service, the input desktop counts as available.
bool SessionContext::inputDesktopAvailable() {
    return !services_.localSession || services_.localSession->inputDesktopAvailable();
}

void SessionContext::resetApprovalPanel() {
    model_.at(kRequesterCaption).text = t::kRequester;
    model_.at(kRequesterName).text = t::kNoName;
    model_.at(kAllowControlBox).checked = false;
    model_.at(kAllowClipboardBox).checked = false;
}

// sessionId_ is stored before the desktop check so that endSession can address this offer. A
// declared operator name is shown only if it is valid UTF-8. Both permission boxes start checked;
// the user may clear them before approving, and hostDecide reads them then.
void SessionContext::hostOffer(const RelayMessage& message) {
    sessionId_ = message.sessionId;
    if (localSessionChanged_ || !inputDesktopAvailable()) {
        endSession(t::kDesktopUnavailable);
        return;
    }
    const auto offer = decodeAs<SessionOffer>(message);
    if (!offer.operatorName.empty()) {
        model_.at(kRequesterCaption).text = t::kRequesterDeclared;
        model_.at(kRequesterName).text =
            isValidUtf8(offer.operatorName) ? offer.operatorName : std::string(t::kNoName);
    } else {
        model_.at(kRequesterCaption).text = t::kRequester;
        model_.at(kRequesterName).text = t::kNoName;
    }
    model_.at(kAllowControlBox).checked = true;
    model_.at(kAllowClipboardBox).checked = true;
    codeText_.clear();
    model_.at(kSessionCodeBox).text.clear();
    showStatus(t::kApprovalWaiting);
    // The view uses this counter to flash the window once per request.
    ++model_.flashRequests;
    refreshControls();
}

// A decision is sent at most once per offer, and only while the offer stands, is not active and
// has not ended. If the send fails, decisionSent_ stays false, so the user can decide again. Only
// approval and control travel in the decision; clipboard permission is sent later, in hostActive.
void SessionContext::hostDecide(bool approve) {
    if (sessionId_ == 0 || active_ || endedSessionId_ != 0 || decisionSent_) {
        return;
    }
    if (approve) {
        // The desktop is checked again because it may have changed since the offer arrived.
        if (localSessionChanged_ || !inputDesktopAvailable()) {
            endSession(t::kDesktopUnverified);
            return;
        }
        approved_ = true;
        controlAllowed_ = model_.at(kAllowControlBox).checked;
        clipboardAllowed_ = model_.at(kAllowClipboardBox).checked;
    } else {
        approved_ = false;
        controlAllowed_ = false;
        clipboardAllowed_ = false;
    }
    decisionSent_ = send(encode(ApprovalDecision{approved_, controlAllowed_}, sessionId_));
    if (decisionSent_) {
        showStatus(approve ? t::kApprovalSent : t::kRejectionSent);
    }
    refreshControls();
}

// An activation without approval, or with a control grant that differs from what the user allowed,
// throws. Under the boundary rule, that error closes the connection. Media starts on the primary
// monitor with the activation's stream settings. Clipboard sharing is announced only if the user
// allowed it and the part is usable.
void SessionContext::hostActive(const RelayMessage& message) {
    const auto activation = decodeAs<SessionActive>(message);
    if (!approved_) {
        throw std::runtime_error(std::string(t::kActiveWithoutApproval));
    }
    if (activation.controlGranted() != controlAllowed_) {
        throw std::runtime_error(std::string(t::kGrantMismatch));
    }
    controlGranted_ = activation.controlGranted();
    model_.at(kRequesterCaption).text = t::kRequester;
    model_.at(kRequesterName).text = t::kNoName;
    model_.windowTitle = t::kHostTitleSharing;
    model_.topMost = true;
    model_.hotkeyRegistered = true;
    codeText_.clear();
    model_.at(kSessionCodeBox).text.clear();
    streamSettings_ = activation.stream;
    hostStartMedia(kPrimaryMonitor);
    showStatus(controlGranted_ ? t::kSharingControlOn : t::kSharingControlOff);
    active_ = true;
    if (clipboardAllowed_ && clipboard_ && clipboard_->usable()) {
        model_.at(kClipboardToggle).checked = true;
        send(encode(ClipboardPermission{true}, sessionId_));
    }
    refreshControls();
}

// The old pipeline is destroyed before a new one is built, so at most one exists. Without a
// factory, hostMedia_ stays null and hostTick skips it. The statistics baselines reset so the
// first rates measure only the new pipeline.
void SessionContext::hostStartMedia(std::uint64_t monitor) {
    hostMedia_.reset();
    if (services_.hostMedia) {
        hostMedia_ = services_.hostMedia(mailbox_, sessionId_, streamSettings_, monitor);
    }
    statisticsTime_ = clock_.now();
    statisticsCaptured_ = 0;
    statisticsSent_ = 0;
}

// New settings are applied to a running pipeline; otherwise they are kept for the next
// hostStartMedia.
void SessionContext::hostStreamSettings(const RelayMessage& message) {
    streamSettings_ = decodeAs<StreamSettings>(message).stream;
    if (hostMedia_) {
        hostMedia_->setProfile(streamSettings_);
    }
}

// Every view change, whether shown or hidden, first releases held input, stops the clipboard and
// the pipeline, and cancels queued video and clipboard data for this session. This keeps stale
// frames from following the echo. The message is echoed unchanged; if that send fails, only
// paused_ has changed.
void SessionContext::hostViewState(const RelayMessage& message) {
    const auto view = decodeAs<ViewState>(message);
    if (services_.injector) {
        services_.injector->releaseAll();
    }
    switchClipboardOff();
    hostMedia_.reset();
    for (const MessageType type :
         {MessageType::VideoAccessUnit, MessageType::VideoFormat, MessageType::ClipboardData}) {
        mailbox_->cancel(sessionId_, static_cast<std::uint8_t>(type));
    }
    paused_ = !view.visible;
    if (!send(message.clone())) {
        return;
    }
    if (paused_) {
        model_.windowTitle = t::kHostTitlePaused;
        model_.at(kStatisticsLine).text.clear();
        showStatus(t::kHostPaused);
    } else {
        model_.windowTitle = t::kHostTitleSharing;
        // Media resumes unless a monitor list was sent and the selected monitor's bounds are
        // empty.
        if (!(monitorList_ && captureRect_.empty())) {
            hostStartMedia(selectedMonitor_);
        }
        showStatus(controlGranted_ ? t::kSharingControlOn : t::kSharingControlOff);
    }
    refreshControls();
}

// Serials must rise strictly. After serial 5, a repeat of 5 or an older 4 is dropped. The poll is
// pushed a second ahead so that it does not re-enumerate right after this selection.
void SessionContext::hostSelectMonitor(const RelayMessage& message) {
    const auto select = decodeAs<SelectMonitor>(message);
    if (select.serial <= selectSerial_) {
        return;
    }
    selectSerial_ = select.serial;
    nextMonitorPoll_ = clock_.now() + std::chrono::seconds(1);
    hostApplySelection(services_.monitors ? services_.monitors->enumerate()
                                          : std::vector<MonitorEntry>{},
                       select.monitorId);
}

void SessionContext::hostApplySelection(std::vector<MonitorEntry> monitors,
                                        std::uint64_t selection) {
    // An id not in the enumeration falls back to the primary monitor. The primary and all-monitors
    // ids are always accepted.
    if (selection != kPrimaryMonitor && selection != kAllMonitors &&
        std::none_of(monitors.begin(), monitors.end(),
                     [&](const MonitorEntry& m) { return m.id == selection; })) {
        selection = kPrimaryMonitor;
    }
    captureRect_ = selectionBounds(monitors, selection);
    selectedMonitor_ = selection;
    if (services_.injector) {
        services_.injector->releaseAll();
    }
    hostMedia_.reset();
    mailbox_->cancel(sessionId_, static_cast<std::uint8_t>(MessageType::VideoAccessUnit));
    mailbox_->cancel(sessionId_, static_cast<std::uint8_t>(MessageType::VideoFormat));
    // Each application bumps the generation, so pointer events aimed at the previous layout are
    // dropped in hostPointer.
    ++layoutGeneration_;
    MonitorList list{layoutGeneration_, selectSerial_, selectedMonitor_, monitors};
    for (MonitorEntry& entry : list.entries) {
        if (entry.name.empty() || entry.name.size() > kMaxMonitorNameBytes) {
            entry.name = "Monitor";
        }
    }
    // Names are replaced only in the sent copy. monitorList_ keeps the raw enumeration, so
    // hostMonitorPoll compares like with like.
    monitorList_ = std::move(monitors);
    if (send(encode(list, sessionId_)) && !paused_ && !captureRect_.empty()) {
        hostStartMedia(selectedMonitor_);
    }
}

// This runs only after the first selection, once a second. It re-applies the current selection
// when the enumeration differs, so a monitor that was removed falls back to the primary.
void SessionContext::hostMonitorPoll(MonotonicClock::TimePoint now) {
    if (!monitorList_ || now < nextMonitorPoll_ || !services_.monitors) {
        return;
    }
    nextMonitorPoll_ = now + std::chrono::seconds(1);
    std::vector<MonitorEntry> current = services_.monitors->enumerate();
    if (current != *monitorList_) {
        hostApplySelection(std::move(current), selectedMonitor_);
    }
}

// ReleaseAll is honoured even when no pipeline runs.
void SessionContext::hostInput(const RelayMessage& message) {
    const InputEvent event = decodeAs<InputEventMessage>(message).event;
    if (!services_.injector) {
        return;
    }
    if (event.kind == InputEventKind::ReleaseAll) {
        services_.injector->releaseAll();
        return;
    }
    // Once a monitor list exists, the kinds counted here as pointer kinds must arrive through
    // hostPointer, which carries the layout generation. Other events are injected only while the
    // encoder is active.
    const bool pointer = static_cast<std::uint8_t>(event.kind) <= 2;
    if ((pointer && monitorList_) || !hostMedia_ || !hostMedia_->stats().encoderActive) {
        return;
    }
    if (!services_.injector->inject(event, std::nullopt)) {
        services_.injector->releaseAll();
    }
}

// With the generation at 5, an event stamped 4 is dropped. Accepted events are injected relative
// to captureRect_. A failed injection releases all held input.
void SessionContext::hostPointer(const RelayMessage& message) {
    const auto pointer = decodeAs<PointerEvent>(message);
    if (!controlGranted_ || !monitorList_ || pointer.layoutGeneration != layoutGeneration_ ||
        !services_.injector || !hostMedia_ || !hostMedia_->stats().encoderActive) {
        return;
    }
    if (!services_.injector->inject(pointer.event, captureRect_)) {
        services_.injector->releaseAll();
    }
}

bool SessionContext::hostTick(MonotonicClock::TimePoint now) {
    if (!hostMedia_) {
        return true;
    }
    const HostMediaStats stats = hostMedia_->stats();
    if (!stats.error.empty()) {
        debugLog(stats.error);
        endSession(t::kMediaError);
        return false;
    }
    if (!stats.encoderActive && services_.injector) {
        services_.injector->releaseAll();
    }
    const double elapsed = std::chrono::duration<double>(now - statisticsTime_).count();
    if (elapsed > 1.0) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%u × %u   ·   Yakalama %.1f FPS/%.1f ms   ·   Kodlama %.1f FPS/%.1f ms "
                      "(%s)   ·   Atlanan %llu   ·   Kuyruk %zu KiB",
                      unsigned{stats.width}, unsigned{stats.height},
                      static_cast<double>(stats.captured - statisticsCaptured_) / elapsed,
                      stats.captureMs, static_cast<double>(stats.sent - statisticsSent_) / elapsed,
                      stats.encodeMs, stats.hardware ? "GPU" : "CPU",
                      static_cast<unsigned long long>(stats.skipped), stats.peakQueuedBytes / 1024);
        model_.at(kStatisticsLine).text = line;
        statisticsTime_ = now;
        statisticsCaptured_ = stats.captured;
        statisticsSent_ = stats.sent;
    }
    return true;
}

// A missing text clipboard and a failed write both show the same status.
void SessionContext::hostCopy(const std::string& text) {
    if (!services_.textClipboard || !services_.textClipboard->setText(text)) {
        showStatus(t::kClipboardWriteFailed);
    }
}

// The tip follows a priority order: active, then offered, then registered, then closed. The view
// is told to refresh only when the text changes.
void SessionContext::refreshTray() {
    if (!isHost_ || !settings_.installed) {
        return;
    }
    const bool offered = sessionId_ != 0 && !active_ && endedSessionId_ == 0;
    std::string tip = active_    ? "Tarvolin.Remote · Ekran paylaşılıyor"
                      : offered  ? "Tarvolin.Remote · Gelen bağlantı isteği"
                      : registered_ ? "Tarvolin.Remote · Relay bağlı"
                                    : "Tarvolin.Remote · Relay bağlantısı kapalı";
    if (deviceNumber_ != 0) {
        tip += " · " + formatDeviceNumber(deviceNumber_);
    }
    if (tip == lastTrayTip_) {
        return;
    }
    lastTrayTip_ = tip;
    model_.trayTip = tip;
    ++model_.trayRefreshes;
}

// The hotkey only ends an active session; before activation it does nothing.
void SessionContext::hotkeyPressed() {
    guarded([&] {
        if (isHost_ && active_) {
            endSession(t::kEndedByHotkey);
        }
    });
}

void SessionContext::minimizeRequested() {
    guarded([&] {
        if (isHost_ && active_) {
            endSession(t::kEndedByMinimize);
        }
    });
}

// Unlocked clears the flag. Any other event sets it and ends a session that is offered or active.
// While the flag is set, hostOffer and hostDecide refuse sessions.
void SessionContext::localSessionEvent(LocalSessionEvent event) {
    guarded([&] {
        if (!isHost_ || !services_.localSession || !services_.localSession->registered()) {
            return;
        }
        if (event == LocalSessionEvent::Unlocked) {
            localSessionChanged_ = false;
            return;
        }
        localSessionChanged_ = true;
        if (sessionId_ != 0 && endedSessionId_ == 0) {
            endSession(t::kLocalSessionChanged);
        }
    });
}

// The connection is closed only when a mailbox exists.
void SessionContext::desktopSessionEnding() {
    guarded([&] {
        if (mailbox_) {
            closeConnection(t::kLoggingOff);
        }
    });
}

// Unlike the hotkey, the tray also ends a session that has been offered but is not yet active.
void SessionContext::trayEndSession() {
    guarded([&] {
        if (isHost_ && sessionId_ != 0 && endedSessionId_ == 0) {
            endSession(t::kEndedFromTray);
        }
    });
}

}  // namespace tarvolin::remote::session
