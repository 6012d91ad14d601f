/*
 * Implements the outbound frame queue. queueMessage() checks limits and validity and encodes each
 * header once, flush() streams the front frames into the channel, and cancel() prunes waiting
 * frames. offset_ and writeBlocked_ link the three by marking a front frame that must stay as it
 * is.
 */
#include "relay/frame_writer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "relay/frame_reader.h"

namespace tarvolin::remote {

bool FrameWriter::queueMessage(RelayMessage&& message) {
    if (!namedRequest_ && needsNamedRequest(message.type, message.payload.size())) {
        throw std::runtime_error("Named request protocol was not negotiated");
    }
    const std::size_t size = message.frameSize();
    // The check subtracts instead of adding so that nothing can overflow. Example: with a limit of
    // 100, 90 bytes queued and a 20-byte frame, 20 > 10 refuses the frame.
    if (queue_.size() >= frameLimit_ || bytesQueued_ > byteLimit_ ||
        size > byteLimit_ - bytesQueued_) {
        return false;
    }
    // Limits are checked first, so a refused message comes back untouched for a retry.
    if (!isValid(message)) {
        throw std::runtime_error("Invalid outbound message");
    }
    Frame frame{{}, std::move(message.payload), message.type, message.sessionId};
    encodeHeader(frame.type, frame.sessionId, static_cast<std::uint32_t>(frame.payload.size()),
                 frame.header);
    queue_.push_back(std::move(frame));
    bytesQueued_ += size;
    return true;
}

void FrameWriter::flush(ByteChannel& channel) {
    for (int writes = 0; writes < kMaxWritesPerFlush && !queue_.empty(); ++writes) {
        Frame& front = queue_.front();
        std::span<const std::uint8_t> chunk;
        if (offset_ < kFrameHeaderSize) {
            // Start of a frame: header tail plus the payload's head in one write.
            const std::size_t headerPart = kFrameHeaderSize - offset_;
            const std::size_t payloadPart =
                std::min(front.payload.size(), kStagingSize - headerPart);
            std::memcpy(staging_.data(), front.header.data() + offset_, headerPart);
            if (payloadPart > 0) {
                std::memcpy(staging_.data() + headerPart, front.payload.data(), payloadPart);
            }
            chunk = std::span<const std::uint8_t>(staging_.data(), headerPart + payloadPart);
        } else {
            chunk =
                std::span<const std::uint8_t>(front.payload).subspan(offset_ - kFrameHeaderSize);
        }
        const IoResult r = channel.write(chunk);
        if (r.status == IoStatus::WouldBlock) {
            writeBlocked_ = true;
            return;
        }
        // A write that reports more than was offered, or nothing without would-block, counts as a
        // broken channel.
        if (r.status != IoStatus::Progress || r.bytes == 0 || r.bytes > chunk.size()) {
            throwChannelFailure("TLS transmit ended", channel);
        }
        writeBlocked_ = false;
        bytesWritten_ += r.bytes;
        offset_ += r.bytes;
        if (offset_ == front.size()) {
            bytesQueued_ -= front.size();
            queue_.pop_front();
            offset_ = 0;
        }
    }
}

std::size_t FrameWriter::cancel(std::uint64_t sessionId, std::optional<std::uint8_t> type) {
    const auto matches = [&](const Frame& f) {
        return f.sessionId == sessionId && (!type || f.type == *type);
    };
    // A front frame that is partly written or was refused with would-block must stay, or the
    // stream would carry a truncated frame.
    const auto first = queue_.begin() + (frontInFlight() && !queue_.empty() ? 1 : 0);
    std::size_t removed = 0;
    // Bytes are subtracted before remove_if runs, because remove_if leaves moved-from elements at
    // the tail.
    for (auto it = first; it != queue_.end(); ++it) {
        if (matches(*it)) {
            bytesQueued_ -= it->size();
            ++removed;
        }
    }
    queue_.erase(std::remove_if(first, queue_.end(), matches), queue_.end());
    return removed;
}

}  // namespace tarvolin::remote
