// A byte channel over memory: what is supplied is read back, what is written is
// kept. Reads and writes can be limited per call and made to block or fail on
// demand, which is how the frame reader and writer are exercised without a
// network (tests, benchmarks, and the wire dump tool reading a capture).
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "relay/byte_channel.h"

namespace tarvolin::remote {

class MemoryChannel final : public ByteChannel {
  public:
    IoResult read(std::span<std::uint8_t> into) override;
    IoResult write(std::span<const std::uint8_t> from) override;
    std::string failureDetail() override { return failureText; }

    // Bytes that later reads return.
    void supply(std::span<const std::uint8_t> bytes);
    // Reads the supplied bytes again from the start (benchmarks).
    void rewind() noexcept { readPosition_ = 0; }
    std::size_t unread() const noexcept { return inbound_.size() - readPosition_; }

    // Everything written so far.
    std::vector<std::uint8_t>& written() noexcept { return outbound_; }

    // At most this many bytes per read or write call.
    std::size_t readLimit = std::numeric_limits<std::size_t>::max();
    std::size_t writeLimit = std::numeric_limits<std::size_t>::max();
    // Sizes of the next reads, one per call, before readLimit applies again.
    std::deque<std::size_t> readPlan;
    // The next this many writes report would-block.
    int blockedWrites = 0;
    // Every read or write fails, with this detail.
    bool failReads = false;
    bool failWrites = false;
    // Read and write calls made so far.
    int readCalls = 0;
    int writeCalls = 0;
    std::string failureText;

  private:
    std::vector<std::uint8_t> inbound_;
    std::size_t readPosition_ = 0;
    std::vector<std::uint8_t> outbound_;
};

}  // namespace tarvolin::remote
