// BT.601 limited-range conversions between BGRA frames and the 4:2:0 pictures
// the codecs speak, in exact integer arithmetic (the same bytes on every
// processor). The fastest routine the processor supports is chosen at run time.
//
// NV12 of W × H (both even): W × H luma bytes, then H / 2 rows of W bytes with
// the (Cb, Cr) pairs of each 2 × 2 block. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "media/frame.h"

namespace tarvolin::remote {

// The largest encode width; the column map lives on the stack.
inline constexpr std::uint32_t kMaxConvertWidth = 2560;

// Scales `source` (any size, any rotation; pixels read in desktop orientation,
// nearest sample) to W × H and writes NV12 into `destination`, which must hold
// W × H × 3 / 2 bytes. W and H must be even, 2..2560 and 2..67,108,864 / W;
// otherwise std::invalid_argument.
void convertBgraToNv12(const Frame& source, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> destination);

// Thrown by the decoding conversions when the buffer is shorter than its
// layout needs. The caller turns it into its own error text.
class TruncatedPictureError final : public std::length_error {
  public:
    TruncatedPictureError() : std::length_error("Decoded picture is truncated") {}
};

// Reads an NV12 picture of W × H from a decoder's buffer. A buffer of exactly
// W × H × 3 / 2 bytes is read as packed (pitch W, chroma right after the luma);
// any other length is read with `pitch` and a chroma plane starting after
// `paddedHeight` rows. Writes a W × H frame (rotation 0) taken from `pool`.
// Throws TruncatedPictureError when the buffer is too short, and
// std::invalid_argument for odd sizes, a pitch below W or a padded height below H.
std::shared_ptr<Frame> convertNv12ToBgra(std::span<const std::uint8_t> buffer, std::uint32_t pitch,
                                         std::uint32_t paddedHeight, std::uint32_t width,
                                         std::uint32_t height, std::int64_t timestamp,
                                         FramePool& pool);

// One plane of a planar picture: `pitch` bytes between rows.
struct PlaneView {
    const std::uint8_t* data = nullptr;
    std::size_t pitch = 0;
};

// The same decoding formula on planar 4:2:0 (separate Cb and Cr planes of
// W / 2 × H / 2), as FFmpeg's decoder gives it. The caller vouches for the
// planes' extent (they come from a decoded picture of at least W × H).
std::shared_ptr<Frame> convertYuv420pToBgra(PlaneView luma, PlaneView cb, PlaneView cr,
                                            std::uint32_t width, std::uint32_t height,
                                            std::int64_t timestamp, FramePool& pool);

}  // namespace tarvolin::remote
