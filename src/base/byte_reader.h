// Big-endian, bounds-checked reading of a byte buffer. Every parser of outside
// input reads through this class, so that no length taken from the input can
// send a read past the end of the buffer.
//
// A reader is a cursor over a span it does not own: the bytes must outlive it.
// Not thread-safe; one reader belongs to one parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

namespace tarvolin::remote {

// Thrown when a read asks for more bytes than remain. Parsers catch it at their
// own boundary and report their own, fixed error text.
class ByteReaderError final : public std::out_of_range {
  public:
    ByteReaderError() : std::out_of_range("Read past the end of the data") {}
};

class ByteReader final {
  public:
    explicit ByteReader(std::span<const std::uint8_t> data) noexcept : data_(data) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    // A view of the next `count` bytes; it stays valid as long as the buffer does.
    std::span<const std::uint8_t> bytes(std::size_t count);
    void skip(std::size_t count);

    std::size_t position() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return data_.size() - position_; }
    bool atEnd() const noexcept { return position_ == data_.size(); }
    // The bytes not read yet.
    std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(position_); }

  private:
    const std::uint8_t* take(std::size_t count);

    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

// Plain big-endian loads and stores for callers that have already checked the
// bounds (fixed-size headers).
inline std::uint16_t loadU16(const std::uint8_t* p) noexcept {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t loadU32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint64_t loadU64(const std::uint8_t* p) noexcept {
    return (std::uint64_t{loadU32(p)} << 32) | loadU32(p + 4);
}
inline void storeU16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void storeU32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
inline void storeU64(std::uint8_t* p, std::uint64_t v) noexcept {
    storeU32(p, static_cast<std::uint32_t>(v >> 32));
    storeU32(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace tarvolin::remote
