/*
 * Every typed read goes through take, which checks the count before moving the cursor, so a read
 * that is too long throws and leaves the position unchanged.
 */
#include "base/byte_reader.h"

namespace tarvolin::remote {

const std::uint8_t* ByteReader::take(std::size_t count) {
    // Comparing against remaining() avoids the overflow that position_ + count could hit with a
    // huge length taken from input.
    if (count > remaining()) {
        throw ByteReaderError();
    }
    const std::uint8_t* p = data_.data() + position_;
    position_ += count;
    return p;
}

std::uint8_t ByteReader::u8() {
    return *take(1);
}
std::uint16_t ByteReader::u16() {
    return loadU16(take(2));
}
std::uint32_t ByteReader::u32() {
    return loadU32(take(4));
}
std::uint64_t ByteReader::u64() {
    return loadU64(take(8));
}

std::span<const std::uint8_t> ByteReader::bytes(std::size_t count) {
    const std::uint8_t* p = take(count);
    return {p, count};
}

void ByteReader::skip(std::size_t count) {
    take(count);
}

}  // namespace tarvolin::remote
