/*
 * Turns a non-blocking byte stream into whole relay messages in two resumable phases, header and
 * then payload, and keeps partial progress in the reader between calls. readMessage() returns
 * nothing until a frame is complete, and it throws on a bad header, an invalid payload or a failed
 * read.
 */
#include "relay/frame_reader.h"

#include <stdexcept>
#include <string>

namespace tarvolin::remote {
namespace {

constexpr const char* kInvalidHeader = "Invalid protocol header";
constexpr const char* kInvalidPayload = "Invalid protocol payload";
constexpr std::string_view kReceiveEnded = "TLS receive ended";
constexpr std::size_t kMaxDetail = 191;

}  // namespace

void throwChannelFailure(std::string_view text, ByteChannel& channel) {
    std::string message(text);
    const std::string detail = channel.failureDetail();
    if (!detail.empty()) {
        message.append(": ").append(detail.substr(0, kMaxDetail));
    }
    throw std::runtime_error(message);
}

std::optional<RelayMessage> FrameReader::readMessage(ByteChannel& channel) {
    if (!inPayload_) {
        const IoResult r =
            channel.read(std::span(header_).subspan(headerFill_, kFrameHeaderSize - headerFill_));
        if (r.status == IoStatus::Failed) {
            throwChannelFailure(kReceiveEnded, channel);
        }
        if (r.status == IoStatus::Progress) {
            headerFill_ += r.bytes;
            bytesReceived_ += r.bytes;
        }
        // A partial header keeps headerFill_, so the next call continues at that byte.
        if (headerFill_ < kFrameHeaderSize) {
            return std::nullopt;
        }
        const auto header = parseHeader(header_);
        // The header is checked before the payload is allocated, so a length outside its type's
        // bounds never allocates.
        if (!header || (!namedRequest_ && needsNamedRequest(header->type, header->payloadLength))) {
            throw std::runtime_error(kInvalidHeader);
        }
        pending_ = RelayMessage(header->type, header->sessionId,
                                std::vector<std::uint8_t>(header->payloadLength));
        payloadFill_ = 0;
        inPayload_ = true;
    }

    std::vector<std::uint8_t>& payload = pending_.payload;
    for (int reads = 0; payloadFill_ < payload.size() && reads < kMaxPayloadReadsPerCall; ++reads) {
        const IoResult r = channel.read(std::span(payload).subspan(payloadFill_));
        if (r.status == IoStatus::Failed) {
            throwChannelFailure(kReceiveEnded, channel);
        }
        // Zero bytes counts like would-block, so the loop ends instead of spinning.
        if (r.status == IoStatus::WouldBlock || r.bytes == 0) {
            break;
        }
        payloadFill_ += r.bytes;
        bytesReceived_ += r.bytes;
    }
    if (payloadFill_ < payload.size()) {
        return std::nullopt;
    }
    if (!isValid(pending_)) {
        throw std::runtime_error(kInvalidPayload);
    }
    // headerFill_ stays full through the payload, which keeps midFrame() true until here; a
    // zero-length payload completes within the same call.
    inPayload_ = false;
    headerFill_ = 0;
    return std::move(pending_);
}

}  // namespace tarvolin::remote
