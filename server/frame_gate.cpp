/*
 * Frame boundaries are followed in every successful read, and a read is failed once it completes a
 * header announcing a payload above the current limit. pass skips payload bytes by count and
 * collects header bytes into header_. Channel::read latches refused_, so later reads fail and
 * failureDetail explains why.
 */
#include "frame_gate.h"

#include <algorithm>
#include <string>

#include "base/byte_reader.h"

namespace tarvolin::remote::relay {

bool FrameGate::pass(std::span<const std::uint8_t> bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (payloadLeft_ > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, bytes.size() - at));
            payloadLeft_ -= n;
            at += n;
            continue;
        }
        // A header can arrive split over several reads; headerFill_ keeps the position between
        // calls.
        header_[headerFill_++] = bytes[at++];
        if (headerFill_ == kFrameHeaderSize) {
            headerFill_ = 0;
            payloadLeft_ = loadU32(header_.data() + 16);  // the payload length field
            // A payload exactly at the limit passes; the gate tracks it as usual.
            if (payloadLeft_ > limit_) {
                return false;
            }
        }
    }
    return true;
}

IoResult FrameGate::Channel::read(std::span<std::uint8_t> into) {
    if (gate_.refused_) {
        return IoResult::failed();
    }
    const IoResult r = inner_.read(into);
    // Only Progress results carry bytes for the gate to follow.
    if (r.status == IoStatus::Progress && !gate_.pass(into.first(r.bytes))) {
        gate_.refused_ = true;
        return IoResult::failed();
    }
    return r;
}

std::string FrameGate::Channel::failureDetail() {
    if (gate_.refused_) {
        return "frame larger than this connection may send now (at most " +
               std::to_string(gate_.limit_) + " bytes)";
    }
    return inner_.failureDetail();
}

}  // namespace tarvolin::remote::relay
