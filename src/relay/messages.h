// The bodies of the 28 relay messages: a struct per message, an encoder that
// writes its fields in order into a RelayMessage, and a decoder that reads them
// back from a payload that passed isValid. Decoders of bulk data return views
// into the message's payload, so the message must outlive what they return.
// Also the shared value rules (device number, session code, stream parameters,
// operator name, input events) and the EndReason texts.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/quality_profile.h"
#include "relay/relay_message.h"

namespace tarvolin::remote {

// ---- Shared values --------------------------------------------------------

inline constexpr std::uint32_t kMinDeviceNumber = 100'000'000;
inline constexpr std::uint32_t kMaxDeviceNumber = 999'999'999;
inline constexpr std::uint32_t kMaxSessionCode = 99'999'999;
inline constexpr std::uint32_t kMaxCodeLifetimeSeconds = 600;
inline constexpr std::size_t kMaxOperatorNameBytes = 160;
inline constexpr std::size_t kMaxOperatorNameCodePoints = 40;
inline constexpr std::size_t kConnectRequestFixedSize = 17;

constexpr bool isValidDeviceNumber(std::uint32_t n) noexcept {
    return n >= kMinDeviceNumber && n <= kMaxDeviceNumber;
}
constexpr bool isValidSessionCode(std::uint32_t code) noexcept {
    return code <= kMaxSessionCode;
}

// "123 456 789"
std::string formatDeviceNumber(std::uint32_t number);
// "%08u"
std::string formatSessionCode(std::uint32_t code);

// 1..160 bytes of well-formed UTF-8, at most 40 code points, no leading or
// trailing space, none of the control, formatting and invisible code points.
bool isValidOperatorName(std::string_view name) noexcept;

// The stream parameters block uses the quality profile's fields and bounds.
using StreamParameters = QualityProfile;

enum class ClientRole : std::uint8_t { Host = 1, Viewer = 2 };

enum class EndReason : std::uint8_t {
    EndedByParty = 1,
    Rejected = 2,
    Expired = 3,
    Unavailable = 4,
    PeerDisconnected = 5,
    TooSlow = 6,
};
inline constexpr bool isValidEndReason(std::uint8_t r) noexcept {
    return r >= 1 && r <= 6;
}
// The Turkish text the receiving side shows; "Oturum kapandı." for any other value.
std::string_view endReasonText(std::uint8_t reason) noexcept;

enum class InputEventKind : std::uint8_t {
    PointerMove = 0,
    Wheel = 1,
    Button = 2,
    KeyDown = 3,
    KeyUp = 4,
    Character = 5,
    ReleaseAll = 6,
};

struct InputEvent {
    InputEventKind kind = InputEventKind::PointerMove;
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    std::uint16_t c = 0;
    friend bool operator==(const InputEvent&, const InputEvent&) = default;
};
bool isValidInputEvent(const InputEvent& event) noexcept;

// Wheel deltas travel as signed 16-bit values.
constexpr std::int16_t wheelDelta(const InputEvent& e) noexcept {
    return static_cast<std::int16_t>(e.c);
}

enum class ButtonAction : std::uint16_t {
    LeftDown = 1,
    LeftUp = 2,
    RightDown = 3,
    RightUp = 4,
    MiddleDown = 5,
    MiddleUp = 6,
};

inline constexpr std::uint64_t kPrimaryMonitor = 0;
inline constexpr std::uint64_t kAllMonitors = ~std::uint64_t{0};

// Thrown by a decoder handed a message of another type or a malformed payload.
class MessageDecodeError final : public std::invalid_argument {
  public:
    MessageDecodeError() : std::invalid_argument("Relay message does not match its type") {}
};

// ---- Message bodies -------------------------------------------------------
// Each has kType; session messages are encoded with their session id.

struct Hello {
    static constexpr MessageType kType = MessageType::Hello;
    ClientRole role = ClientRole::Viewer;
};
struct ViewerReady {
    static constexpr MessageType kType = MessageType::ViewerReady;
};
struct HostRegistered {
    static constexpr MessageType kType = MessageType::HostRegistered;
    std::uint32_t deviceNumber = 0;
    std::uint32_t sessionCode = 0;
    std::uint32_t lifetimeSeconds = 0;
};
struct RenewCode {
    static constexpr MessageType kType = MessageType::RenewCode;
};
struct ConnectRequest {
    static constexpr MessageType kType = MessageType::ConnectRequest;
    std::uint32_t deviceNumber = 0;
    std::uint32_t sessionCode = 0;
    StreamParameters stream;
    std::string operatorName{};  // empty: no name
};
struct SessionOffer {
    static constexpr MessageType kType = MessageType::SessionOffer;
    std::string operatorName{};  // empty to the Viewer, and when none was sent
};
struct ApprovalDecision {
    static constexpr MessageType kType = MessageType::ApprovalDecision;
    bool approved = false;
    bool remoteControl = false;
};
struct SessionActive {
    static constexpr MessageType kType = MessageType::SessionActive;
    std::uint8_t grantFlags = 0;  // bit 0: remote keyboard and mouse control granted
    StreamParameters stream;
    bool controlGranted() const noexcept { return (grantFlags & 1) != 0; }
};
struct EndSession {
    static constexpr MessageType kType = MessageType::EndSession;
};
struct SessionEnded {
    static constexpr MessageType kType = MessageType::SessionEnded;
    std::uint8_t reason = 0;
};
struct RequestFailed {
    static constexpr MessageType kType = MessageType::RequestFailed;
    std::uint8_t reason = 0;
};
struct Heartbeat {
    static constexpr MessageType kType = MessageType::Heartbeat;
    std::uint64_t sequence = 0;
};
struct HeartbeatReply {
    static constexpr MessageType kType = MessageType::HeartbeatReply;
    std::uint64_t sequence = 0;
};
struct ClipboardPermission {
    static constexpr MessageType kType = MessageType::ClipboardPermission;
    bool enabled = false;  // 2 on the wire when on, 0 when off
};
struct StreamSettings {
    static constexpr MessageType kType = MessageType::StreamSettings;
    StreamParameters stream;
};
struct VideoFormat {
    static constexpr MessageType kType = MessageType::VideoFormat;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t frameRate = 0;
};
struct VideoAccessUnit {
    static constexpr MessageType kType = MessageType::VideoAccessUnit;
    std::uint64_t timestamp = 0;  // microseconds
    std::span<const std::uint8_t> data{};
};
struct InputEventMessage {
    static constexpr MessageType kType = MessageType::InputEvent;
    InputEvent event;
};
enum class ClipboardFormat : std::uint8_t { UnicodeText = 1, Html = 2, RichText = 3, Bitmap = 4 };
struct ClipboardEntry {
    std::uint8_t format = 0;
    std::span<const std::uint8_t> data{};
};
struct ClipboardData {
    static constexpr MessageType kType = MessageType::ClipboardData;
    std::vector<ClipboardEntry> entries{};
};
struct ViewState {
    static constexpr MessageType kType = MessageType::ViewState;
    std::uint64_t sequence = 0;
    bool visible = false;
};
struct SelectMonitor {
    static constexpr MessageType kType = MessageType::SelectMonitor;
    std::uint32_t serial = 0;
    std::uint64_t monitorId = kPrimaryMonitor;
};
inline constexpr std::size_t kMaxMonitorEntries = 16;
inline constexpr std::size_t kMaxMonitorNameBytes = 96;
struct MonitorEntry {
    std::uint64_t id = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    std::uint16_t dpiX = 96;
    std::uint16_t dpiY = 96;
    std::uint8_t orientation = 0;  // quarter turns
    bool primary = false;
    std::string name{};
    friend bool operator==(const MonitorEntry&, const MonitorEntry&) = default;
};
struct MonitorList {
    static constexpr MessageType kType = MessageType::MonitorList;
    std::uint32_t layoutGeneration = 0;
    std::uint32_t answeredSerial = 0;
    std::uint64_t selectedMonitor = kPrimaryMonitor;
    std::vector<MonitorEntry> entries{};
};
struct PointerEvent {
    static constexpr MessageType kType = MessageType::PointerEvent;
    std::uint32_t layoutGeneration = 0;
    InputEvent event;
};
enum class TransferOp : std::uint8_t {
    Offer = 1,
    Accept = 2,
    Entry = 3,
    Content = 4,
    FileDigest = 5,
    BatchEnd = 6,
    Cancel = 7,
    Ack = 8,
};
inline constexpr std::size_t kMaxTransferPathBytes = 2048;
inline constexpr std::size_t kMaxTransferContentBytes = 65'536;
struct FileTransfer {
    static constexpr MessageType kType = MessageType::FileTransfer;
    TransferOp op = TransferOp::Accept;
    std::uint64_t transferId = 0;
    // Offer
    std::uint64_t totalBytes = 0;
    std::uint32_t entryCount = 0;
    bool clipboardCopy = false;
    // Entry
    bool isFile = false;
    std::uint64_t size = 0;
    std::string path{};  // UTF-8 wire path, as received
    // Content
    std::span<const std::uint8_t> data{};
    // FileDigest
    std::array<std::uint8_t, 32> digest{};
};
struct DeviceHello {
    static constexpr MessageType kType = MessageType::DeviceHello;
    std::array<std::uint8_t, 32> publicKey{};
};
struct DeviceChallenge {
    static constexpr MessageType kType = MessageType::DeviceChallenge;
    std::array<std::uint8_t, 32> challenge{};
};
struct DeviceProof {
    static constexpr MessageType kType = MessageType::DeviceProof;
    std::array<std::uint8_t, 64> signature{};
};
struct DeviceInUse {
    static constexpr MessageType kType = MessageType::DeviceInUse;
};

// ---- Encoders and decoders ------------------------------------------------
// encode() writes the fields in order; the result is not checked here (the
// writer refuses invalid messages). A MonitorList with more than 16 entries or
// a name of 0 or more than 96 bytes encodes to an empty payload, which every
// sender refuses.
#define TARVOLIN_RELAY_MESSAGE(T)                                    \
    RelayMessage encode(const T& body, std::uint64_t sessionId = 0); \
    void decode(const RelayMessage& message, T& body);
TARVOLIN_RELAY_MESSAGE(Hello)
TARVOLIN_RELAY_MESSAGE(ViewerReady)
TARVOLIN_RELAY_MESSAGE(HostRegistered)
TARVOLIN_RELAY_MESSAGE(RenewCode)
TARVOLIN_RELAY_MESSAGE(ConnectRequest)
TARVOLIN_RELAY_MESSAGE(SessionOffer)
TARVOLIN_RELAY_MESSAGE(ApprovalDecision)
TARVOLIN_RELAY_MESSAGE(SessionActive)
TARVOLIN_RELAY_MESSAGE(EndSession)
TARVOLIN_RELAY_MESSAGE(SessionEnded)
TARVOLIN_RELAY_MESSAGE(RequestFailed)
TARVOLIN_RELAY_MESSAGE(Heartbeat)
TARVOLIN_RELAY_MESSAGE(HeartbeatReply)
TARVOLIN_RELAY_MESSAGE(ClipboardPermission)
TARVOLIN_RELAY_MESSAGE(StreamSettings)
TARVOLIN_RELAY_MESSAGE(VideoFormat)
TARVOLIN_RELAY_MESSAGE(VideoAccessUnit)
TARVOLIN_RELAY_MESSAGE(InputEventMessage)
TARVOLIN_RELAY_MESSAGE(ClipboardData)
TARVOLIN_RELAY_MESSAGE(ViewState)
TARVOLIN_RELAY_MESSAGE(SelectMonitor)
TARVOLIN_RELAY_MESSAGE(MonitorList)
TARVOLIN_RELAY_MESSAGE(PointerEvent)
TARVOLIN_RELAY_MESSAGE(FileTransfer)
TARVOLIN_RELAY_MESSAGE(DeviceHello)
TARVOLIN_RELAY_MESSAGE(DeviceChallenge)
TARVOLIN_RELAY_MESSAGE(DeviceProof)
TARVOLIN_RELAY_MESSAGE(DeviceInUse)
#undef TARVOLIN_RELAY_MESSAGE

// Decodes `message` as T; throws MessageDecodeError on another type or a
// malformed payload.
template <typename T>
T decodeAs(const RelayMessage& message) {
    T body;
    decode(message, body);
    return body;
}

// The content rule of the message's type (the length and session-id rules are
// checked by isValid before it).
bool hasValidContent(const RelayMessage& message) noexcept;

}  // namespace tarvolin::remote
