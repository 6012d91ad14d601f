// The frame format of the relay connection: a 20-byte big-endian header ("TVOL",
// version 1, type, two reserved zero bytes, session id, payload length) followed
// by the payload, and the rules that decide whether a message may travel at all.
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "relay/relay_message.h"

namespace tarvolin::remote {

inline constexpr std::size_t kFrameHeaderSize = 20;
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::uint32_t kMaxPayloadSize = 2'097'152;  // a ClipboardData frame

struct FrameHeader {
    std::uint8_t type = 0;
    std::uint64_t sessionId = 0;
    std::uint32_t payloadLength = 0;

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

// Types 6-10 and 14-24 belong to a session and need a non-zero session id; all
// others travel between one client and the Relay with session id 0.
bool carriesSessionId(std::uint8_t type) noexcept;
// The payload length bounds of a type (inclusive); {1, 0} for an unknown type.
struct LengthBounds {
    std::uint32_t min;
    std::uint32_t max;
};
LengthBounds payloadBounds(std::uint8_t type) noexcept;

// Type, session-id rule, length rule and the type's content rule.
bool isValid(const RelayMessage& message) noexcept;

// Header plus payload, or an empty vector when the message is not valid.
std::vector<std::uint8_t> encodeFrame(const RelayMessage& message);
// Writes the 20 header bytes of a frame into `out` (no rule is checked).
void encodeHeader(std::uint8_t type, std::uint64_t sessionId, std::uint32_t payloadLength,
                  std::span<std::uint8_t, kFrameHeaderSize> out) noexcept;

// Nothing when the magic, version, reserved bytes, session-id rule or length rule fail.
std::optional<FrameHeader> parseHeader(
    std::span<const std::uint8_t, kFrameHeaderSize> bytes) noexcept;

// The operator-name payloads that need the named-request protocol: a
// ConnectRequest longer than its 17 fixed bytes, a SessionOffer that is not empty.
bool needsNamedRequest(std::uint8_t type, std::size_t payloadLength) noexcept;

}  // namespace tarvolin::remote
