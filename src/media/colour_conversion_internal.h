// The row routines behind the colour conversions, one set per instruction-set
// level, and a plain per-pixel reference of both conversions. The public
// functions pick the best level the processor supports; tests and benchmarks
// pick each level themselves to show that all give the same bytes.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "media/colour_conversion.h"

namespace tarvolin::remote::detail {

enum class SimdLevel { Scalar, Sse2, Avx2 };

// The best level of this processor (AVX2 only when the system saves its state).
SimdLevel bestSimdLevel() noexcept;
bool simdLevelSupported(SimdLevel level) noexcept;

// Two BGRA rows of `width` pixels (even) → two luma rows and one interleaved
// chroma row of the same width.
using EncodeRowsFn = void (*)(const std::uint8_t* row0, const std::uint8_t* row1,
                              std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                              std::uint8_t* chroma);
// Two luma rows sharing one chroma row → two BGRA rows of `width` pixels (even).
using DecodeNv12RowsFn = void (*)(const std::uint8_t* luma0, const std::uint8_t* luma1,
                                  const std::uint8_t* chroma, std::uint32_t width,
                                  std::uint8_t* out0, std::uint8_t* out1);
using DecodeI420RowsFn = void (*)(const std::uint8_t* luma0, const std::uint8_t* luma1,
                                  const std::uint8_t* cb, const std::uint8_t* cr,
                                  std::uint32_t width, std::uint8_t* out0, std::uint8_t* out1);

// Pixels 1, 3, 5, … (`count` of them) of a BGRA row, as the nearest-sample
// column map gives them when halving the width.
using SampleOddPixelsFn = void (*)(const std::uint8_t* row, std::uint32_t count,
                                   std::uint32_t* out);

struct RowKernels {
    EncodeRowsFn encodeRows;
    DecodeNv12RowsFn decodeNv12Rows;
    DecodeI420RowsFn decodeI420Rows;
    SampleOddPixelsFn sampleOddPixels;
};

const RowKernels& rowKernels(SimdLevel level) noexcept;

// The instruction-set kernels (defined only on x86-64).
extern const RowKernels kSse2Kernels;
extern const RowKernels kAvx2Kernels;

void convertBgraToNv12(const Frame& source, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> destination, SimdLevel level);
std::shared_ptr<Frame> convertNv12ToBgra(std::span<const std::uint8_t> buffer, std::uint32_t pitch,
                                         std::uint32_t paddedHeight, std::uint32_t width,
                                         std::uint32_t height, std::int64_t timestamp,
                                         FramePool& pool, SimdLevel level);
std::shared_ptr<Frame> convertYuv420pToBgra(PlaneView luma, PlaneView cb, PlaneView cr,
                                            std::uint32_t width, std::uint32_t height,
                                            std::int64_t timestamp, FramePool& pool,
                                            SimdLevel level);

// Rows [firstRow, endRow) (both even, within the picture) of a planar or a
// two-plane picture of width W (even), written to `out` + row × `stride`. No
// checks: for callers that have checked the picture and split it into bands,
// one per thread.
void convertYuv420pRows(PlaneView luma, PlaneView cb, PlaneView cr, std::uint32_t width,
                        std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out,
                        std::size_t stride, SimdLevel level) noexcept;
void convertNv12PlaneRows(PlaneView luma, PlaneView chroma, std::uint32_t width,
                          std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out,
                          std::size_t stride, SimdLevel level) noexcept;

// Straightforward per-pixel versions, written for clarity: the reference the
// fast versions are checked against. Same preconditions as above.
void referenceBgraToNv12(const Frame& source, std::uint32_t width, std::uint32_t height,
                         std::span<std::uint8_t> destination);
// Writes W × H BGRA pixels (stride W × 4) from NV12 with the given pitch and
// chroma offset.
void referenceNv12ToBgra(const std::uint8_t* buffer, std::size_t pitch, std::size_t chromaOffset,
                         std::uint32_t width, std::uint32_t height, std::uint8_t* out);

// The per-pixel formulas, shared by the scalar kernels and the vector tails.
inline std::uint8_t lumaOf(int b, int g, int r) noexcept {
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t cbOf(int sumB, int sumG, int sumR) noexcept {
    return static_cast<std::uint8_t>(((112 * sumB - 74 * sumG - 38 * sumR + 512) >> 10) + 128);
}
inline std::uint8_t crOf(int sumB, int sumG, int sumR) noexcept {
    return static_cast<std::uint8_t>(((112 * sumR - 94 * sumG - 18 * sumB + 512) >> 10) + 128);
}
inline std::uint8_t clampByte(int v) noexcept {
    return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}
// Writes one BGRA pixel.
inline void decodePixel(int y, int u, int v, std::uint8_t* out) noexcept {
    const int c = 298 * (y - 16);
    const int d = u - 128;
    const int e = v - 128;
    out[0] = clampByte((c + 516 * d + 128) >> 8);
    out[1] = clampByte((c - 100 * d - 208 * e + 128) >> 8);
    out[2] = clampByte((c + 409 * e + 128) >> 8);
    out[3] = 255;
}

// Scalar row routines; `from` is the first pixel (even) to do, so that the
// vector kernels can finish their rows with them.
void encodeRowsScalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from,
                      std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                      std::uint8_t* chroma) noexcept;
void sampleOddPixelsScalar(const std::uint8_t* row, std::uint32_t from, std::uint32_t count,
                           std::uint32_t* out) noexcept;
void decodeRowsScalar(const std::uint8_t* luma0, const std::uint8_t* luma1, const std::uint8_t* cb,
                      const std::uint8_t* cr, std::size_t chromaStep, std::uint32_t from,
                      std::uint32_t width, std::uint8_t* out0, std::uint8_t* out1) noexcept;

}  // namespace tarvolin::remote::detail
