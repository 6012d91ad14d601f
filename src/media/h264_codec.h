// What the H.264 encoder and decoder share: the stream format, one access
// unit, the bounds of an access unit and the error texts made of a step and
// the library's code. Plain values and pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvolin::remote {

struct EncodeFormat {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint8_t frameRate = 0;

    friend bool operator==(const EncodeFormat&, const EncodeFormat&) = default;
};

// Width 64..2560 and even, height 64..1600 and even, frame rate 5..30.
bool isValidEncodeFormat(const EncodeFormat& format) noexcept;

// One H.264 access unit in Annex B form.
struct AccessUnit {
    std::int64_t timestamp = 0;  // microseconds
    std::vector<std::uint8_t> bytes;
};

inline constexpr std::size_t kMaxAccessUnitBytes = 1'048'568;
// The largest time stamp accepted (so that a conversion to 100 ns units
// cannot overflow on any peer).
inline constexpr std::int64_t kMaxTimestampMicroseconds = 922'337'203'685'477'580;

// Whether the bytes begin with 00 00 01 or 00 00 00 01.
bool startsWithStartCode(std::span<const std::uint8_t> bytes) noexcept;
// Whether some NAL unit after a 00 00 01 start code is a sequence parameter
// set (type 7).
bool containsSequenceParameterSet(std::span<const std::uint8_t> bytes) noexcept;

// Throws std::runtime_error "step (0x…)" with the code as a 32-bit value in
// lower-case hexadecimal without leading zeros, when `code` is negative (a
// failing FFmpeg call). Returns `code` otherwise.
int checkCodecResult(int code, std::string_view step);

}  // namespace tarvolin::remote
