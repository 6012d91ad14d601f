/*
 * Each write first reserves its bytes through reserve, then stores big-endian values or copies
 * into the returned pointer. In area mode the cursor moves inside the caller's span; in vector
 * mode the vector grows.
 */
#include "base/byte_writer.h"

#include <cstring>

#include "base/byte_reader.h"

namespace tarvolin::remote {

std::uint8_t* ByteWriter::reserve(std::size_t count) {
    if (vector_ == nullptr) {
        if (count > area_.size() - written_) {
            throw ByteWriterError();
        }
        std::uint8_t* p = area_.data() + written_;
        written_ += count;
        return p;
    }
    const std::size_t size = vector_->size();
    // size > limit_ covers a vector already longer than the limit when the writer was made.
    // Example: limit 10, size 8, count 3: 3 > 2 throws, vector unchanged.
    if (size > limit_ || count > limit_ - size) {
        throw ByteWriterError();
    }
    // resize may reallocate, so the returned pointer is taken after it.
    vector_->resize(size + count);
    written_ += count;
    return vector_->data() + size;
}

void ByteWriter::u8(std::uint8_t value) {
    *reserve(1) = value;
}
void ByteWriter::u16(std::uint16_t value) {
    storeU16(reserve(2), value);
}
void ByteWriter::u32(std::uint32_t value) {
    storeU32(reserve(4), value);
}
void ByteWriter::u64(std::uint64_t value) {
    storeU64(reserve(8), value);
}

void ByteWriter::bytes(std::span<const std::uint8_t> data) {
    // An empty span may carry a null pointer, which memcpy must not receive.
    if (data.empty()) {
        return;
    }
    std::memcpy(reserve(data.size()), data.data(), data.size());
}

void ByteWriter::text(std::string_view utf8) {
    bytes({reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()});
}

void ByteWriter::zeros(std::size_t count) {
    if (count == 0) {
        return;
    }
    std::memset(reserve(count), 0, count);
}

}  // namespace tarvolin::remote
