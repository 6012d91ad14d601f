/*
 * Implements MemoryChannel's reads, writes and input buffer. read copies supplied bytes from
 * readPosition_, capped by the next readPlan entry or readLimit. write appends to outbound_,
 * capped by writeLimit, after blockedWrites counts down. A call that would move zero bytes reports
 * would-block, and failReads or failWrites make each call fail while still counting it.
 */
#include "relay/memory_channel.h"

#include <algorithm>
#include <cstring>

namespace tarvolin::remote {

IoResult MemoryChannel::read(std::span<std::uint8_t> into) {
    ++readCalls;
    if (failReads) {
        return IoResult::failed();
    }
    std::size_t limit = readLimit;
    // A plan entry is used up even when the read returns would-block, so a 0 entry forces exactly
    // one would-block.
    if (!readPlan.empty()) {
        limit = readPlan.front();
        readPlan.pop_front();
    }
    const std::size_t n = std::min({into.size(), unread(), limit});
    if (n == 0) {
        return IoResult::wouldBlock();
    }
    std::memcpy(into.data(), inbound_.data() + readPosition_, n);
    readPosition_ += n;
    return IoResult::progress(n);
}

IoResult MemoryChannel::write(std::span<const std::uint8_t> from) {
    ++writeCalls;
    if (failWrites) {
        return IoResult::failed();
    }
    if (blockedWrites > 0) {
        --blockedWrites;
        return IoResult::wouldBlock();
    }
    const std::size_t n = std::min(from.size(), writeLimit);
    if (n == 0) {
        return IoResult::wouldBlock();
    }
    outbound_.insert(outbound_.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    return IoResult::progress(n);
}

void MemoryChannel::supply(std::span<const std::uint8_t> bytes) {
    // Input that has been fully read is dropped before appending, so the buffer does not grow
    // without bound.
    if (readPosition_ == inbound_.size()) {
        inbound_.clear();
        readPosition_ = 0;
    }
    inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
}

}  // namespace tarvolin::remote
