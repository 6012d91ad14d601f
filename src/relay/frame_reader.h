// Reads relay frames from a non-blocking byte channel, a little per call: one
// read for the header, then at most 32 reads of payload, so that one busy
// connection cannot starve the others its thread serves. A frame's payload is
// allocated once, at its announced (already validated) size, and read straight
// into place. Failures are std::runtime_error with the fixed texts.
//
// Owned by one connection and used only by the thread that polls it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "relay/byte_channel.h"
#include "relay/framing.h"
#include "relay/relay_message.h"

namespace tarvolin::remote {

class FrameReader final {
  public:
    static constexpr int kMaxPayloadReadsPerCall = 32;

    // Whether the TLS handshake negotiated the named-request protocol; without
    // it, a header announcing an operator name is refused.
    void setNamedRequest(bool negotiated) noexcept { namedRequest_ = negotiated; }

    // A complete message, or nothing yet. Throws "Invalid protocol header",
    // "Invalid protocol payload" or "TLS receive ended[: detail]".
    std::optional<RelayMessage> readMessage(ByteChannel& channel);

    std::uint64_t bytesReceived() const noexcept { return bytesReceived_; }
    // True while part of a frame has been read.
    bool midFrame() const noexcept { return headerFill_ > 0; }

  private:
    std::array<std::uint8_t, kFrameHeaderSize> header_{};
    std::size_t headerFill_ = 0;
    bool inPayload_ = false;
    RelayMessage pending_;
    std::size_t payloadFill_ = 0;
    bool namedRequest_ = false;
    std::uint64_t bytesReceived_ = 0;
};

// "TLS receive ended" / "TLS transmit ended", with ": " and the channel's
// failure detail (at most 191 characters) when it has one.
[[noreturn]] void throwChannelFailure(std::string_view text, ByteChannel& channel);

}  // namespace tarvolin::remote
