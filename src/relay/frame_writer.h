// The bounded queue of outbound frames of one connection. Frames leave in the
// order they were queued. Each payload is moved in, never copied: the header is
// encoded beside it and the two are written as one stream, the first few KiB
// through a small staging buffer so that a frame starts in one write, the rest
// straight from the payload. A frame that a write left half done, or that the
// channel refused with would-block, stays at the front until it is finished:
// the TLS layer needs the same bytes again.
//
// Owned by one connection and used only by the thread that polls it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "relay/byte_channel.h"
#include "relay/framing.h"
#include "relay/relay_message.h"

namespace tarvolin::remote {

class FrameWriter final {
  public:
    static constexpr int kMaxWritesPerFlush = 32;
    static constexpr std::size_t kStagingSize = 4096;

    FrameWriter(std::size_t byteLimit, std::size_t frameLimit) noexcept
        : byteLimit_(byteLimit), frameLimit_(frameLimit) {}

    void setNamedRequest(bool negotiated) noexcept { namedRequest_ = negotiated; }

    // False when the queue is full (nothing changes; the caller may retry).
    // Throws "Named request protocol was not negotiated" or "Invalid outbound
    // message"; the message is then dropped.
    bool queueMessage(RelayMessage&& message);
    // Writes as much as the channel takes, at most 32 writes. Throws
    // "TLS transmit ended[: detail]".
    void flush(ByteChannel& channel);
    // Removes the waiting frames of `sessionId` (of `type` only, when given),
    // except a front frame that is in flight. Returns how many were removed.
    std::size_t cancel(std::uint64_t sessionId, std::optional<std::uint8_t> type = std::nullopt);

    std::uint64_t bytesWritten() const noexcept { return bytesWritten_; }
    std::size_t bytesQueued() const noexcept { return bytesQueued_; }
    std::size_t framesQueued() const noexcept { return queue_.size(); }
    bool empty() const noexcept { return queue_.empty(); }
    bool writeBlocked() const noexcept { return writeBlocked_; }

  private:
    struct Frame {
        std::array<std::uint8_t, kFrameHeaderSize> header;
        std::vector<std::uint8_t> payload;
        std::uint8_t type;
        std::uint64_t sessionId;
        std::size_t size() const noexcept { return kFrameHeaderSize + payload.size(); }
    };
    bool frontInFlight() const noexcept { return offset_ > 0 || writeBlocked_; }

    std::size_t byteLimit_;
    std::size_t frameLimit_;
    bool namedRequest_ = false;
    std::deque<Frame> queue_;
    std::size_t offset_ = 0;  // bytes of the front frame already written
    bool writeBlocked_ = false;
    std::uint64_t bytesWritten_ = 0;
    std::size_t bytesQueued_ = 0;
    std::array<std::uint8_t, kStagingSize> staging_{};
};

}  // namespace tarvolin::remote
