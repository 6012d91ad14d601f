// The non-blocking byte stream under the frame reader and writer (a TLS
// connection in production, memory in tests and benchmarks). A read or write
// makes progress (at least one byte), would block (the layer below must read or
// write first; the same write must then be repeated), or fails for good.
// Used by one thread, the one that owns the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tarvolin::remote {

enum class IoStatus { Progress, WouldBlock, Failed };

struct IoResult {
    IoStatus status = IoStatus::Failed;
    std::size_t bytes = 0;  // with Progress: at least 1

    static IoResult progress(std::size_t n) noexcept { return {IoStatus::Progress, n}; }
    static IoResult wouldBlock() noexcept { return {IoStatus::WouldBlock, 0}; }
    static IoResult failed() noexcept { return {IoStatus::Failed, 0}; }
};

class ByteChannel {
  public:
    virtual ~ByteChannel() = default;
    virtual IoResult read(std::span<std::uint8_t> into) = 0;
    virtual IoResult write(std::span<const std::uint8_t> from) = 0;
    // The library's error text behind the last failure, when it has one
    // (at most 191 characters); empty otherwise.
    virtual std::string failureDetail() { return {}; }
};

}  // namespace tarvolin::remote
