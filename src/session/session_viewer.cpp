// The Viewer's flow: the connect form, the request, the view's visibility and
// foreground, monitors, video hand-over and the frame-rate back-off.
#include <cstdio>
#include <stdexcept>

#include "base/debug_log.h"
#include "session/session_context.h"
#include "session/session_texts.h"

namespace tarvolin::remote::session {

namespace t = texts;

namespace {

// Strips only ASCII spaces from both ends; tabs and other white space stay. An empty or all-space
// string returns empty before find_last_not_of is reached. Example: "  Ana " becomes "Ana".
std::string trimBlanks(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Returns true for an empty string, so callers must check the length first, as viewerConnect does.
bool allDigits(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Any index outside 0..2 falls back to kDefaultQualityProfileIndex, so -1 or 3 selects the default
// profile instead of indexing out of range.
const QualityProfile& profileAt(const Settings& settings, int index) {
    return settings.profiles[index >= 0 && index <= 2 ? static_cast<std::size_t>(index)
                                                      : kDefaultQualityProfileIndex];
}

}  // namespace

// Runs in this order: it validates the form, remembers the operator name, encodes a
// ConnectRequest, opens a history record, then sends the request or queues it. Spaces are dropped
// from the number, so "123 456 789" is checked as "123456789".
void SessionContext::viewerConnect() {
    refreshOperatorName();
    std::string number;
    for (const char c : model_.at(kDeviceNumberBox).text) {
        if (c != ' ') {
            number.push_back(c);
        }
    }
    const std::string code = model_.at(kSessionCodeBox).text;
    // std::stoul is reached only after the 9-digit check, so it can neither throw nor overflow.
    // The code's leading zeros count toward its length of 8, but stoul drops them: "00001234" is
    // sent as 1234.
    if (number.size() != 9 || !allDigits(number) || std::stoul(number) < kMinDeviceNumber ||
        code.size() != 8 || !allDigits(code)) {
        showStatus(t::kInvalidNumberOrCode);
        return;
    }
    const std::string name = trimBlanks(model_.at(kOperatorNameBox).text);
    if (!name.empty() && !isValidOperatorName(name)) {
        showStatus(t::kInvalidOperatorName);
        model_.focusRequest = kOperatorNameBox;
        return;
    }
    // Runs before the request is built, so a name that fails to save still lets the connection go
    // ahead, with only a status shown.
    rememberOperatorName(name);
    const ConnectRequest request{static_cast<std::uint32_t>(std::stoul(number)),
                                 static_cast<std::uint32_t>(std::stoul(code)),
                                 profileAt(settings_, model_.qualityIndex), name};
    // This is the full encoded body, including the name; viewerSendRequest may still cut it back
    // to the fixed size.
    std::vector<std::uint8_t> body = encode(request).payload;
    model_.tabTitle = number;
    // The directory's display name is used only while the filled device still matches the typed
    // number; if the number was edited after fillFromDirectory, the tab shows the digits.
    if (directoryDevice_ && directoryDevice_->deviceNumber == number) {
        model_.tabTitle = directoryDevice_->displayName;
    }
    // A history record is kept only when a store exists and historyDays is non-zero; viewerActive
    // later marks it as connected.
    if (services_.history && settings_.historyDays != 0) {
        HistoryRecord record;
        record.start = services_.wallClock();
        record.title = model_.tabTitle;
        if (directoryDevice_ && directoryDevice_->deviceNumber == number) {
            record.deviceId = directoryDevice_->id;
            record.customerName = directoryDevice_->customerName;
        }
        history_ = std::move(record);
    }
    notifyShell();
    // Before registration the body waits in queuedRequest_. reconnect is called only when there is
    // no mailbox, so a connection that is already in progress is not restarted.
    if (registered_) {
        viewerSendRequest(std::move(body));
    } else {
        queuedRequest_ = std::move(body);
        if (!mailbox_) {
            reconnect();
        }
    }
    refreshControls();
}

void SessionContext::viewerSendRequest(std::vector<std::uint8_t> body) {
    std::string_view text = t::kRequestSent;
    // A body longer than kConnectRequestFixedSize carries the operator name. A relay without
    // named-request support gets only the fixed part. requestPending_ and the status change only
    // when the send succeeds.
    if (body.size() > kConnectRequestFixedSize && !mailbox_->status().namedRequest) {
        body.resize(kConnectRequestFixedSize);
        text = t::kRequestSentWithoutName;
    }
    if (send(RelayMessage(MessageType::ConnectRequest, 0, std::move(body)))) {
        requestPending_ = true;
        showStatus(text);
    }
}

// Resets the presented-frame count and marks the session active. A visible view starts decoding at
// once; a hidden one sends a ViewState instead. The primary-monitor request runs only while a
// mailbox is still present.
void SessionContext::viewerActive(const RelayMessage& message) {
    const auto activation = decodeAs<SessionActive>(message);
    controlGranted_ = activation.controlGranted();
    streamSettings_ = activation.stream;
    presentedFrames_ = 0;
    active_ = true;
    if (history_) {
        history_->connected = true;
    }
    refreshControls();
    if (viewVisible_) {
        streamExpected_ = true;
        viewerStartDecode();
    } else {
        viewerSendViewState();
    }
    if (mailbox_) {
        viewerSelectMonitor(kPrimaryMonitor, false);
    }
}

// Destroys the old pipeline before creating a new one, then rebases every statistics counter to
// now, so the first statistics line covers only this stream. keptFramePresented_ = true ensures
// nothing is counted until the decoder yields a frame.
void SessionContext::viewerStartDecode() {
    viewerMedia_.reset();
    if (services_.viewerMedia) {
        viewerMedia_ = services_.viewerMedia();
    }
    const auto now = clock_.now();
    statisticsTime_ = now;
    statisticsDecoded_ = 0;
    statisticsPresented_ = presentedFrames_;
    statisticsBytes_ = mailbox_ ? mailbox_->status().bytesReceived : 0;
    streamSettingsChanged_ = now;
    keptFrame_ = 0;
    keptFramePresented_ = true;
    showStatus(t::kFirstPicture);
}

// Raises the sequence number, so only the echo of this latest ViewState can restart decoding.
// Clearing streamExpected_ makes viewerVideo drop any video that arrives before that echo.
void SessionContext::viewerSendViewState() {
    streamExpected_ = false;
    ++viewStateSequence_;
    showStatus(viewVisible_ ? t::kNewStream : t::kViewerPaused);
    send(encode(ViewState{viewStateSequence_, viewVisible_}, sessionId_));
}

void SessionContext::viewerViewStateEcho(const RelayMessage& message) {
    const auto echo = decodeAs<ViewState>(message);
    // Decoding restarts only for the echo of the current sequence number, saying visible, while
    // the view is still visible and no stream is expected yet. An echo of sequence 4 after 5 was
    // sent is ignored.
    if (echo.sequence == viewStateSequence_ && echo.visible && viewVisible_ && !streamExpected_) {
        streamExpected_ = true;
        viewerStartDecode();
    }
}

void SessionContext::viewerVideo(RelayMessage&& message) {
    // Video is dropped while the view is hidden, before the echo, during a monitor switch, or when
    // no pipeline exists. Only a refused enqueue ends the session.
    if (!viewVisible_ || !streamExpected_ || monitorSwitching_ || !viewerMedia_) {
        return;
    }
    if (!viewerMedia_->enqueueVideo(std::move(message))) {
        endSession(t::kVideoQueueFull);
    }
}

void SessionContext::viewerReleaseInput() {
    // Sent only while active with control granted, because only then can the Host be holding keys
    // or buttons for this Viewer.
    if (active_ && controlGranted_) {
        send(encode(InputEventMessage{{InputEventKind::ReleaseAll, 0, 0, 0}}, sessionId_));
    }
}

void SessionContext::viewerMonitorList(const RelayMessage& message) {
    MonitorList list = decodeAs<MonitorList>(message);
    // Accepts only a newer layout generation that also answers the latest SelectMonitor serial. A
    // reply to serial 2 after serial 3 was sent is ignored.
    if (list.layoutGeneration <= layoutGeneration_ || list.answeredSerial != selectSerial_) {
        return;
    }
    viewerReleaseInput();
    // viewerReleaseInput sends a message, and the handling stops here when no mailbox is left
    // after that send.
    if (!mailbox_) {
        return;
    }
    layoutGeneration_ = list.layoutGeneration;
    monitorSwitching_ = false;
    monitorListReceived_ = true;
    model_.monitorItems.clear();
    model_.monitorIndex = -1;
    // The selected index is the first entry whose id matches, or the first primary entry when
    // kPrimaryMonitor was requested; it stays -1 when no entry matches.
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
        model_.monitorItems.push_back(list.entries[i].name);
        if (list.entries[i].id == list.selectedMonitor ||
            (list.selectedMonitor == kPrimaryMonitor && list.entries[i].primary)) {
            if (model_.monitorIndex < 0) {
                model_.monitorIndex = static_cast<int>(i);
            }
        }
    }
    viewerMonitors_ = std::move(list.entries);
    // The layout changed, so the old stream is discarded; a new pipeline starts only when monitors
    // exist and a visible stream is expected.
    viewerMedia_.reset();
    keptFrame_ = 0;
    if (viewerMonitors_.empty()) {
        showStatus(t::kNoMonitors);
    } else if (viewVisible_ && streamExpected_) {
        viewerStartDecode();
    }
    refreshControls();
}

// A user choice cancels queued input and pointer messages, releases held input, and stops decoding
// until the matching MonitorList arrives. Every call raises selectSerial_, so viewerMonitorList
// can tell which answer belongs to the latest request.
void SessionContext::viewerSelectMonitor(std::uint64_t id, bool userChosen) {
    if (userChosen) {
        mailbox_->cancel(sessionId_, static_cast<std::uint8_t>(MessageType::InputEvent));
        mailbox_->cancel(sessionId_, static_cast<std::uint8_t>(MessageType::PointerEvent));
        viewerReleaseInput();
        if (!mailbox_) {
            return;
        }
        monitorSwitching_ = true;
        viewerMedia_.reset();
        keptFrame_ = 0;
        showStatus(t::kSwitchingMonitor);
    }
    ++selectSerial_;
    send(encode(SelectMonitor{selectSerial_, id}, sessionId_));
}

void SessionContext::selectMonitorIndex(int index) {
    guarded([&] {
        const ControlState& box = model_.at(kMonitorBox);
        // The choice is ignored on the Host, while the monitor box is disabled or hidden, while
        // the view is hidden, or for an index outside the known list.
        if (isHost_ || !box.enabled || !box.shown || !viewVisible_ || index < 0 ||
            static_cast<std::size_t>(index) >= viewerMonitors_.size()) {
            return;
        }
        model_.monitorIndex = index;
        viewerSelectMonitor(viewerMonitors_[static_cast<std::size_t>(index)].id, true);
        refreshControls();
    });
}

void SessionContext::selectQuality(int index) {
    guarded([&] {
        if (isHost_) {
            return;
        }
        // The index is always stored for the next connect, but it reaches the Host only while
        // active. Stamping streamSettingsChanged_ holds off the automatic back-off in viewerTick
        // for 750 ms.
        model_.qualityIndex = index;
        if (active_) {
            streamSettings_ = profileAt(settings_, index);
            streamSettingsChanged_ = clock_.now();
            send(encode(StreamSettings{streamSettings_}, sessionId_));
        }
    });
}

// Returns false only when it ended the session or a send failed. A newer decoded frame that
// replaces a kept frame not yet presented counts as skipped.
bool SessionContext::viewerTick(MonotonicClock::TimePoint now) {
    if (!viewerMedia_) {
        return true;
    }
    const ViewerMediaStats stats = viewerMedia_->stats();
    if (!stats.error.empty()) {
        debugLog(stats.error);
        endSession(t::kMediaError);
        return false;
    }
    if (stats.latestFrame != 0 && stats.latestFrame != keptFrame_) {
        if (keptFrame_ != 0 && !keptFramePresented_) {
            ++replacedFrames_;
        }
        keptFrame_ = stats.latestFrame;
        keptFramePresented_ = false;
        ++model_.repaints;
    }
    if (keptFrame_ != 0 && !keptFramePresented_) {
        // The view presents the kept frame on the repaint it was asked for.
        keptFramePresented_ = true;
        ++presentedFrames_;
    }
    // The statistics line is rebuilt after more than one second, with rates divided by the real
    // elapsed time: 1,500,000 bytes in 1.2 s gives 1,500,000 × 8 / 1.2 / 1000 = 10,000 kbit/s.
    const double elapsed = std::chrono::duration<double>(now - statisticsTime_).count();
    if (elapsed > 1.0) {
        const ConnectionStatus status = mailbox_->status();
        char rtt[32] = "\xE2\x80\x94";  // em dash until a round trip was measured
        if (status.roundTripMs > 0) {
            std::snprintf(rtt, sizeof rtt, "%.1f ms", status.roundTripMs);
        }
        char line[320];
        std::snprintf(
            line, sizeof line,
            "%u × %u   ·   %.1f FPS   ·   %.0f kbit/sn   ·   RTT %s   ·   Çözme %.1f FPS/%.1f ms "
            "  ·   Çizim %.1f ms   ·   Atlanan %llu   ·   Kuyruk %zu KiB",
            unsigned{stats.width}, unsigned{stats.height},
            static_cast<double>(presentedFrames_ - statisticsPresented_) / elapsed,
            static_cast<double>(status.bytesReceived - statisticsBytes_) * 8 / elapsed / 1000, rtt,
            static_cast<double>(stats.decodedFrames - statisticsDecoded_) / elapsed,
            stats.decodeMs, 0.0,
            static_cast<unsigned long long>(replacedFrames_ + stats.droppedMessages),
            stats.peakQueuedBytes / 1024);
        model_.at(kStatisticsLine).text = line;
        statisticsTime_ = now;
        statisticsPresented_ = presentedFrames_;
        statisticsDecoded_ = stats.decodedFrames;
        statisticsBytes_ = status.bytesReceived;
    }
    // Back off the frame rate while decoding falls behind: at most once per
    // 750 ms, 30 -> 20 -> 13 -> 8 -> 5, never below 5.
    if (stats.queuedMessages > 6 && streamSettings_.frameRate > kMinProfileFrameRate &&
        now - streamSettingsChanged_ > std::chrono::nanoseconds(749'999'999)) {
        // The rate is computed in int, so 30 × 2 cannot wrap. Integer division gives 20 × 2 / 3 =
        // 13 and 13 × 2 / 3 = 8. Any rate below 9 goes straight to the minimum, and the
        // 749,999,999 ns comparison means at least 750 ms.
        const std::uint8_t rate = streamSettings_.frameRate;
        streamSettings_.frameRate =
            rate < 9 ? kMinProfileFrameRate : static_cast<std::uint8_t>(rate * 2 / 3);
        streamSettingsChanged_ = now;
        if (!send(encode(StreamSettings{streamSettings_}, sessionId_))) {
            return false;
        }
    }
    return true;
}

void SessionContext::setViewVisible(bool visible) {
    guarded([&] {
        // Hiding the view saves the operator name, leaves the foreground, and stops decoding.
        // While active, either change is reported to the Host through viewerSendViewState.
        if (isHost_ || visible == viewVisible_) {
            return;
        }
        viewVisible_ = visible;
        if (visible) {
            refreshOperatorName();
        } else {
            operatorNameFocusLost();
            setForeground(false);
            viewerMedia_.reset();
            keptFrame_ = 0;
        }
        if (active_) {
            viewerSendViewState();
        }
        refreshControls();
    });
}

void SessionContext::setForeground(bool foreground) {
    guarded([&] {
        if (isHost_) {
            return;
        }
        // Foreground counts only while the view is visible. Gaining it creates a fresh
        // clipboard-sharing object; losing it cancels queued input, pointer and clipboard messages
        // and turns the clipboard exchange off.
        const bool value = foreground && viewVisible_;
        if (value == foreground_) {
            return;
        }
        foreground_ = value;
        if (value) {
            if (services_.clipboard) {
                clipboard_ = services_.clipboard();
            }
            if (!active_) {
                refreshOperatorName();
            }
        } else {
            if (active_ && mailbox_) {
                for (const MessageType type : {MessageType::InputEvent, MessageType::PointerEvent,
                                               MessageType::ClipboardData}) {
                    mailbox_->cancel(sessionId_, static_cast<std::uint8_t>(type));
                }
            }
            viewerReleaseInput();
            const bool wasTicked = model_.at(kClipboardToggle).checked;
            model_.at(kClipboardToggle).checked = false;
            switchClipboardOff();
            clipboard_.reset();
            // Tells the Host that clipboard permission is off only if the toggle was ticked
            // before, so an unticked toggle sends nothing extra.
            if (wasTicked && active_ && mailbox_) {
                send(encode(ClipboardPermission{false}, sessionId_));
            }
        }
        refreshControls();
    });
}

void SessionContext::fillFromDirectory(const DirectoryDeviceRef& device) {
    guarded([&] {
        // Ignored on the Host or while busy. The directory device is remembered so viewerConnect
        // can use its display name, id and customer name when the number still matches.
        if (isHost_ || busy()) {
            return;
        }
        directoryDevice_ = device;
        setText(kDeviceNumberBox, device.deviceNumber);
        model_.at(kSessionCodeBox).text.clear();
        showStatus(t::kDirectoryFilled);
        refreshControls();
    });
}

void SessionContext::refreshOperatorName() {
    if (!services_.history) {
        return;
    }
    // Adopts the stored name only when the box still holds the last synced value, so user edits
    // are not overwritten. If the store now says "B" while the box and the synced value are both
    // "A", the box becomes "B".
    const std::string remembered = services_.history->rememberedOperatorName();
    if (remembered != syncedOperatorName_ &&
        model_.at(kOperatorNameBox).text == syncedOperatorName_) {
        model_.at(kOperatorNameBox).text = remembered;
        syncedOperatorName_ = remembered;
    }
}

void SessionContext::rememberOperatorName(const std::string& name) {
    // Does nothing when the box is unchanged since the last sync, and writes only a name that
    // differs from the stored one. On failure syncedOperatorName_ keeps its old value, so a later
    // call tries again.
    if (!services_.history || model_.at(kOperatorNameBox).text == syncedOperatorName_) {
        return;
    }
    if (name != services_.history->rememberedOperatorName()) {
        try {
            services_.history->rememberOperatorName(name);
        } catch (const std::exception& error) {
            debugLog(error.what());
            showStatus(t::kOperatorNameNotSaved);
            return;
        }
    }
    // Holds the raw box text, not the trimmed name, because that is what the checks here and in
    // refreshOperatorName compare against.
    syncedOperatorName_ = model_.at(kOperatorNameBox).text;
}

void SessionContext::operatorNameFocusLost() {
    guarded([&] {
        if (isHost_) {
            return;
        }
        const std::string name = trimBlanks(model_.at(kOperatorNameBox).text);
        // An invalid non-empty name is not saved on focus loss; an empty one is, which clears the
        // remembered name.
        if (name.empty() || isValidOperatorName(name)) {
            rememberOperatorName(name);
        }
    });
}

}  // namespace tarvolin::remote::session
