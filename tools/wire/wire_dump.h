// The logic of tarvolin-wire: turns captured relay frames into one text line per
// frame, for people debugging a stream. Kept apart from main() so that it is
// tested in process. Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/relay_message.h"

namespace tarvolin::remote::tools {

// Hexadecimal text to bytes, white space ignored; nothing on any other
// character or an odd number of digits.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text);

// The decoded body of a valid message as a compact JSON object.
std::string describeBody(const RelayMessage& message);

// Reads every frame from `bytes` with the relay's frame reader and writes
// "OK <type> <Name> <sessionId> <payloadLength> <fields>" per frame, or
// "ERROR <text>" and stops at the first error. Returns 0 when every frame was
// valid, 1 after an error (an incomplete last frame counts as one).
int dumpFrames(std::span<const std::uint8_t> bytes, bool namedRequest, std::ostream& out);

}  // namespace tarvolin::remote::tools
