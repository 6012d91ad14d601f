// What the session controller drives but does not implement: the relay
// connection factory, the Host's identity and service state, the media
// pipelines, monitors, input injection, clipboard sharing, file transfer,
// connection history and the local-session watcher. Each is a small interface
// so that the controller's behaviour is built and tested on its own; the
// programs wire in the real parts, tests may pass recording fakes.
//
// Everything here is called on the user-interface thread only. Objects handed
// to the controller are owned by it (unique_ptr) or must outlive it (references
// in SessionServices are shared_ptr).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/quality_profile.h"
#include "relay/client_mailbox.h"
#include "relay/device_proof.h"
#include "relay/messages.h"

namespace tarvolin::remote {
class LocalSessionWatcher;
}

namespace tarvolin::remote::session {

// A rectangle in virtual-desktop pixels; empty when right <= left or bottom <= top.
struct Rect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool empty() const noexcept { return right <= left || bottom <= top; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The rectangle a selection captures: the primary monitor for kPrimaryMonitor,
// the union of all for kAllMonitors, else that monitor's (empty when unknown).
Rect selectionBounds(const std::vector<MonitorEntry>& monitors, std::uint64_t selection);

// ---- Connections --------------------------------------------------------------

class RelayConnector {
public:
    virtual ~RelayConnector() = default;
    // A Host mailbox with its own new client loop; may throw.
    virtual std::shared_ptr<ClientMailbox> connectHost(
        std::shared_ptr<const device::Identity> identity) = 0;
    // A Viewer mailbox on the process's shared client loop.
    virtual std::shared_ptr<ClientMailbox> connectViewer() = 0;
};

// The real connector: Host mailboxes each build a loop on `relay`; Viewer
// mailboxes join `viewerLoop` (which must outlive the connector; may be null for
// a Host).
std::unique_ptr<RelayConnector> makeRelayConnector(RelayEndpoint relay, ClientLoop* viewerLoop,
                                                   MonotonicClock& clock);

// ---- Host media ------------------------------------------------------------

struct HostMediaStats {
    std::string error{};  // non-empty: the pipeline failed
    bool encoderActive = false;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint64_t captured = 0;
    std::uint64_t sent = 0;
    std::uint64_t skipped = 0;
    double captureMs = 0;
    double encodeMs = 0;
    bool hardware = false;
    std::size_t peakQueuedBytes = 0;
};

// A running Host media pipeline (capture, conversion, encoding, sending);
// destroying it stops it.
class HostMedia {
public:
    virtual ~HostMedia() = default;
    virtual void setProfile(const QualityProfile& profile) = 0;
    virtual HostMediaStats stats() = 0;
};
using HostMediaFactory = std::function<std::unique_ptr<HostMedia>(
    std::shared_ptr<ClientMailbox> mailbox, std::uint64_t sessionId, QualityProfile profile,
    std::uint64_t monitor)>;

// ---- Viewer media ------------------------------------------------------------

struct ViewerMediaStats {
    std::string error{};
    std::size_t queuedMessages = 0;
    std::size_t peakQueuedBytes = 0;
    std::uint64_t decodedFrames = 0;
    std::uint64_t droppedMessages = 0;
    double decodeMs = 0;
    std::uint64_t latestFrame = 0;  // number of the newest decoded frame, 0 = none
    std::uint16_t width = 0;        // of the newest decoded frame
    std::uint16_t height = 0;
};

// A running Viewer decode pipeline; destroying it stops it.
class ViewerMedia {
public:
    virtual ~ViewerMedia() = default;
    // False when its queue refuses the message.
    virtual bool enqueueVideo(RelayMessage&& message) = 0;
    virtual ViewerMediaStats stats() = 0;
};
using ViewerMediaFactory = std::function<std::unique_ptr<ViewerMedia>()>;

// ---- Host platform -----------------------------------------------------------

class MonitorSource {
public:
    virtual ~MonitorSource() = default;
    // The current monitors, primary first; each entry as it travels in a MonitorList.
    virtual std::vector<MonitorEntry> enumerate() = 0;
};

class InputInjector {
public:
    virtual ~InputInjector() = default;
    // Applies one event, pointer positions relative to `capture` when given.
    virtual bool inject(const InputEvent& event, const std::optional<Rect>& capture) = 0;
    // Releases every key and button this injector holds down.
    virtual void releaseAll() = 0;
};

// ---- Clipboard, transfer, history -------------------------------------------

class ClipboardSharing {
public:
    virtual ~ClipboardSharing() = default;
    virtual bool usable() const = 0;
    // Exchange switched on or off for this session; off also forgets pending data.
    virtual void setActive(bool active) = 0;
    // Applies received ClipboardData; false when the clipboard cannot be written now.
    virtual bool apply(const RelayMessage& message) = 0;
    // The local clipboard's new content as a ClipboardData for `sessionId`, once per change.
    virtual std::optional<RelayMessage> takeOutgoing(std::uint64_t sessionId) = 0;
};
using ClipboardFactory = std::function<std::unique_ptr<ClipboardSharing>()>;

class TransferEngine {
public:
    virtual ~TransferEngine() = default;
    // Hands a received FileTransfer message over; false when its queue refuses it.
    virtual bool handle(RelayMessage&& message) = 0;
    virtual void cancelAll() = 0;
    // Files received and verified since the last call, and whether they came as a
    // clipboard transfer.
    struct Completed {
        std::size_t files = 0;
        bool clipboardTransfer = false;
    };
    virtual Completed takeCompleted() = 0;
};
using TransferFactory = std::function<std::unique_ptr<TransferEngine>(
    std::shared_ptr<ClientMailbox> mailbox, std::uint64_t sessionId, int side)>;

struct HistoryRecord {
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::string title{};
    std::string deviceId{};
    std::string customerName{};
    std::string endText{};
    bool connected = false;
};

class HistoryStore {
public:
    virtual ~HistoryStore() = default;
    // Stores a completed record; may throw.
    virtual void store(const HistoryRecord& record) = 0;
    virtual std::string rememberedOperatorName() = 0;
    // May throw.
    virtual void rememberOperatorName(const std::string& name) = 0;
};

// Plain text onto the local clipboard (the Host's copy buttons).
class TextClipboard {
public:
    virtual ~TextClipboard() = default;
    virtual bool setText(const std::string& utf8) = 0;
};

// ---- The whole set -------------------------------------------------------------

struct SessionServices {
    std::shared_ptr<RelayConnector> relay;
    // Host: opens the device identity (throws on failure).
    std::function<std::shared_ptr<const device::Identity>()> openIdentity;
    // Installed Host: the service state 0..3.
    std::function<int()> serviceState;
    // Host: the local login session; null means no notifications.
    std::shared_ptr<LocalSessionWatcher> localSession;
    HostMediaFactory hostMedia;
    ViewerMediaFactory viewerMedia;
    std::shared_ptr<MonitorSource> monitors;
    std::shared_ptr<InputInjector> injector;
    ClipboardFactory clipboard;
    TransferFactory transfers;
    std::shared_ptr<HistoryStore> history;
    std::shared_ptr<TextClipboard> textClipboard;
    // Wall-clock time for history records.
    std::function<std::chrono::system_clock::time_point()> wallClock = [] {
        return std::chrono::system_clock::now();
    };
};

}  // namespace tarvolin::remote::session
