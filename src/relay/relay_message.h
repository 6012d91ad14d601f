// One relay message in memory: type, session id and payload. Messages are moved,
// never copied, through the writer and reader queues and the mailboxes; the copy
// operations are deleted so that an accidental copy of a 1 MiB video payload
// does not compile. Plain value; used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvolin::remote {

enum class MessageType : std::uint8_t {
    Hello = 1,
    ViewerReady = 2,
    HostRegistered = 3,
    RenewCode = 4,
    ConnectRequest = 5,
    SessionOffer = 6,
    ApprovalDecision = 7,
    SessionActive = 8,
    EndSession = 9,
    SessionEnded = 10,
    RequestFailed = 11,
    Heartbeat = 12,
    HeartbeatReply = 13,
    ClipboardPermission = 14,
    StreamSettings = 15,
    VideoFormat = 16,
    VideoAccessUnit = 17,
    InputEvent = 18,
    ClipboardData = 19,
    ViewState = 20,
    SelectMonitor = 21,
    MonitorList = 22,
    PointerEvent = 23,
    FileTransfer = 24,
    DeviceHello = 25,
    DeviceChallenge = 26,
    DeviceProof = 27,
    DeviceInUse = 28,
};

inline constexpr std::uint8_t kFirstMessageType = 1;
inline constexpr std::uint8_t kLastMessageType = 28;

// The message's name ("Heartbeat"), or "Unknown" outside 1..28.
std::string_view messageName(std::uint8_t type) noexcept;

struct RelayMessage {
    std::uint8_t type = 0;
    std::uint64_t sessionId = 0;
    std::vector<std::uint8_t> payload;

    RelayMessage() = default;
    RelayMessage(std::uint8_t t, std::uint64_t session, std::vector<std::uint8_t> bytes = {})
        : type(t), sessionId(session), payload(std::move(bytes)) {}
    RelayMessage(MessageType t, std::uint64_t session, std::vector<std::uint8_t> bytes = {})
        : RelayMessage(static_cast<std::uint8_t>(t), session, std::move(bytes)) {}

    RelayMessage(RelayMessage&&) noexcept = default;
    RelayMessage& operator=(RelayMessage&&) noexcept = default;
    RelayMessage(const RelayMessage&) = delete;
    RelayMessage& operator=(const RelayMessage&) = delete;

    // An explicit copy, for the few places that must keep one (tests, echoes).
    RelayMessage clone() const { return RelayMessage(type, sessionId, payload); }

    MessageType messageType() const noexcept { return static_cast<MessageType>(type); }
    bool is(MessageType t) const noexcept { return type == static_cast<std::uint8_t>(t); }
    // Header plus payload, as counted by the queue limits.
    std::size_t frameSize() const noexcept;
};

}  // namespace tarvolin::remote
