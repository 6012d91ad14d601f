// Big-endian, bounds-checked writing. A writer either fills a fixed area that the
// caller owns (a frame header, a buffer allocated at its announced size), or
// appends to a vector up to a byte limit. Writing past the area or the limit
// throws and leaves the bytes written so far in place.
//
// The target must outlive the writer. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tarvolin::remote {

class ByteWriterError final : public std::length_error {
  public:
    ByteWriterError() : std::length_error("Write past the end of the buffer") {}
};

class ByteWriter final {
  public:
    // Writes into `area`, from its first byte, never beyond its end.
    explicit ByteWriter(std::span<std::uint8_t> area) noexcept : area_(area) {}
    // Appends to `target`; the vector's total size never exceeds `limit`.
    explicit ByteWriter(std::vector<std::uint8_t>& target,
                        std::size_t limit = std::numeric_limits<std::size_t>::max()) noexcept
        : vector_(&target), limit_(limit) {}

    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    void u8(std::uint8_t value);
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void bytes(std::span<const std::uint8_t> data);
    void text(std::string_view utf8);
    void zeros(std::size_t count);

    // Bytes written through this writer.
    std::size_t written() const noexcept { return written_; }

  private:
    std::uint8_t* reserve(std::size_t count);

    std::span<std::uint8_t> area_;
    std::vector<std::uint8_t>* vector_ = nullptr;
    std::size_t limit_ = 0;
    std::size_t written_ = 0;
};

}  // namespace tarvolin::remote
