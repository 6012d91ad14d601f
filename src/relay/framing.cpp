/*
 * Keeps the relay protocol's wire rules in one table indexed by message type: each entry has a
 * name, whether the type carries a nonzero session id, and the type's payload length bounds. The
 * same header rules serve both directions: parseHeader() applies them to received bytes, and
 * isValid() applies them to outgoing messages together with the content check. A header holds 4
 * magic bytes, the protocol version, the type, two zero bytes, the session id at offset 8 and the
 * payload length at offset 16.
 */
#include "relay/framing.h"

#include <cstring>

#include "base/byte_reader.h"
#include "relay/messages.h"

namespace tarvolin::remote {
namespace {

constexpr std::uint8_t kMagic[4] = {'T', 'V', 'O', 'L'};

struct TypeInfo {
    std::string_view name;
    bool session;
    LengthBounds length;
};

// Indexed by type; entry 0 stands for every unknown type.
constexpr TypeInfo kTypes[] = {
    {"Unknown", false, {1, 0}},
    {"Hello", false, {1, 1}},
    {"ViewerReady", false, {0, 0}},
    {"HostRegistered", false, {12, 12}},
    {"RenewCode", false, {0, 0}},
    {"ConnectRequest", false, {17, 177}},
    {"SessionOffer", true, {0, 160}},
    {"ApprovalDecision", true, {2, 2}},
    {"SessionActive", true, {10, 10}},
    {"EndSession", true, {0, 0}},
    {"SessionEnded", true, {1, 1}},
    {"RequestFailed", false, {1, 1}},
    {"Heartbeat", false, {8, 8}},
    {"HeartbeatReply", false, {8, 8}},
    {"ClipboardPermission", true, {1, 1}},
    {"StreamSettings", true, {9, 9}},
    {"VideoFormat", true, {5, 5}},
    {"VideoAccessUnit", true, {9, 1'048'576}},
    {"InputEvent", true, {7, 7}},
    {"ClipboardData", true, {7, 2'097'152}},
    {"ViewState", true, {9, 9}},
    {"SelectMonitor", true, {12, 12}},
    {"MonitorList", true, {17, 2'048}},
    {"PointerEvent", true, {11, 11}},
    {"FileTransfer", true, {9, 65'545}},
    {"DeviceHello", false, {32, 32}},
    {"DeviceChallenge", false, {32, 32}},
    {"DeviceProof", false, {64, 64}},
    {"DeviceInUse", false, {0, 0}},
};
// Every in-range type has its entry, and the assert keeps the table in step with kLastMessageType.
static_assert(std::size(kTypes) == kLastMessageType + 1);

// Out-of-range types map to entry 0, so messageName() gives "Unknown" for them. Entry 0's bounds,
// 1 to 0, admit no length.
const TypeInfo& info(std::uint8_t type) noexcept {
    return type >= kFirstMessageType && type <= kLastMessageType ? kTypes[type] : kTypes[0];
}

bool isKnown(std::uint8_t type) noexcept {
    return type >= kFirstMessageType && type <= kLastMessageType;
}

bool headerRulesHold(std::uint8_t type, std::uint64_t sessionId, std::size_t length) noexcept {
    if (!isKnown(type)) {
        return false;
    }
    const TypeInfo& t = info(type);
    // Example: a Heartbeat with session id 0 and 8 bytes passes; the same with session id 5 fails,
    // and so does an EndSession with session id 0.
    return (sessionId != 0) == t.session && length >= t.length.min && length <= t.length.max;
}

}  // namespace

std::string_view messageName(std::uint8_t type) noexcept {
    return info(type).name;
}

std::size_t RelayMessage::frameSize() const noexcept {
    return kFrameHeaderSize + payload.size();
}

bool carriesSessionId(std::uint8_t type) noexcept {
    return info(type).session;
}

LengthBounds payloadBounds(std::uint8_t type) noexcept {
    return info(type).length;
}

bool needsNamedRequest(std::uint8_t type, std::size_t payloadLength) noexcept {
    // Only a ConnectRequest longer than its fixed part, or a SessionOffer with any payload, needs
    // the negotiated protocol.
    return (type == static_cast<std::uint8_t>(MessageType::ConnectRequest) &&
            payloadLength > kConnectRequestFixedSize) ||
           (type == static_cast<std::uint8_t>(MessageType::SessionOffer) && payloadLength > 0);
}

bool isValid(const RelayMessage& message) noexcept {
    return headerRulesHold(message.type, message.sessionId, message.payload.size()) &&
           hasValidContent(message);
}

void encodeHeader(std::uint8_t type, std::uint64_t sessionId, std::uint32_t payloadLength,
                  std::span<std::uint8_t, kFrameHeaderSize> out) noexcept {
    std::memcpy(out.data(), kMagic, 4);
    out[4] = kProtocolVersion;
    out[5] = type;
    out[6] = 0;
    out[7] = 0;
    storeU64(out.data() + 8, sessionId);
    storeU32(out.data() + 16, payloadLength);
}

std::vector<std::uint8_t> encodeFrame(const RelayMessage& message) {
    if (!isValid(message)) {
        return {};
    }
    std::vector<std::uint8_t> frame(kFrameHeaderSize + message.payload.size());
    encodeHeader(message.type, message.sessionId,
                 static_cast<std::uint32_t>(message.payload.size()),
                 std::span<std::uint8_t, kFrameHeaderSize>(frame.data(), kFrameHeaderSize));
    // The copy is skipped for an empty payload, whose data() may be null.
    if (!message.payload.empty()) {
        std::memcpy(frame.data() + kFrameHeaderSize, message.payload.data(),
                    message.payload.size());
    }
    return frame;
}

std::optional<FrameHeader> parseHeader(
    std::span<const std::uint8_t, kFrameHeaderSize> bytes) noexcept {
    if (std::memcmp(bytes.data(), kMagic, 4) != 0 || bytes[4] != kProtocolVersion ||
        bytes[6] != 0 || bytes[7] != 0) {
        return std::nullopt;
    }
    FrameHeader header{bytes[5], loadU64(bytes.data() + 8), loadU32(bytes.data() + 16)};
    // A received length is held to its type's bounds, so a reader may allocate it as announced;
    // the largest allowed payload is 2,097,152 bytes, for ClipboardData.
    if (!headerRulesHold(header.type, header.sessionId, header.payloadLength)) {
        return std::nullopt;
    }
    return header;
}

}  // namespace tarvolin::remote
