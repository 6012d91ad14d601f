/*
 * Converts desktop frames from 32-bit BGRA to NV12 for encoding, and decoded NV12 or planar 4:2:0
 * pictures back to BGRA frames taken from a FramePool. Rows are processed in pairs by a RowKernels
 * table chosen by SimdLevel: the scalar table here, or the SSE2 and AVX2 tables on x86-64, with
 * the best level probed once per process. When converting to NV12, rows are read in place if
 * neither scaling nor rotation is needed, and odd pixels are sampled when the width is exactly
 * halved. Otherwise nearest-neighbour samples are gathered through a column map that accounts for
 * rotation. The reference converters work pixel by pixel with the integer formulas written out.
 */
#include "media/colour_conversion.h"

#include <array>
#include <cstring>

#include "media/colour_conversion_internal.h"

namespace tarvolin::remote {
namespace detail {
namespace {

// memcpy reads the four bytes of a pixel without assuming the address is 4-byte aligned.
std::uint32_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The shared scalar loops take a start column; these wrappers fix it at 0 to fit the RowKernels
// signatures.
void encodeRowsScalarFull(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width,
                          std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* chroma) {
    encodeRowsScalar(row0, row1, 0, width, luma0, luma1, chroma);
}

void decodeNv12RowsScalar(const std::uint8_t* luma0, const std::uint8_t* luma1,
                          const std::uint8_t* chroma, std::uint32_t width, std::uint8_t* out0,
                          std::uint8_t* out1) {
    // NV12 interleaves Cb and Cr, so both pointers walk one plane with a step of 2, Cr one byte
    // after Cb.
    decodeRowsScalar(luma0, luma1, chroma, chroma + 1, 2, 0, width, out0, out1);
}

void decodeI420RowsScalar(const std::uint8_t* luma0, const std::uint8_t* luma1,
                          const std::uint8_t* cb, const std::uint8_t* cr, std::uint32_t width,
                          std::uint8_t* out0, std::uint8_t* out1) {
    // I420 keeps Cb and Cr in separate planes, so each advances one byte per pixel pair.
    decodeRowsScalar(luma0, luma1, cb, cr, 1, 0, width, out0, out1);
}

void sampleOddPixelsScalarFull(const std::uint8_t* row, std::uint32_t count, std::uint32_t* out) {
    sampleOddPixelsScalar(row, 0, count, out);
}

// The table used for SimdLevel::Scalar, and for every level on targets other than x86-64.
constexpr RowKernels kScalarKernels{encodeRowsScalarFull, decodeNv12RowsScalar,
                                    decodeI420RowsScalar, sampleOddPixelsScalarFull};

// Source row r (desktop orientation) sampled at the mapped columns into `out`.
// One loop per rotation, differing only in the addressing.
void gatherRow(const Frame& source, std::uint32_t r, const std::uint32_t* columns,
               std::uint32_t count, std::uint32_t* out) noexcept {
    const std::uint8_t* pixels = source.pixels();
    const std::size_t stride = source.stride();
    const std::uint32_t w = source.width();
    const std::uint32_t h = source.height();
    switch (source.rotation()) {
        // Rotation 0: desktop row r is stored row r, and column c sits at byte c * 4.
        case 0: {
            const std::uint8_t* row = pixels + r * stride;
            for (std::uint32_t j = 0; j < count; ++j) {
                out[j] = load32(row + std::size_t{columns[j]} * 4);
            }
            break;
        }
        // Rotation 1: desktop row r is stored column w - 1 - r, and desktop column c is stored row
        // c; with w = 1920, r = 0 reads stored column 1919.
        case 1: {
            const std::uint8_t* base = pixels + std::size_t{w - 1 - r} * 4;
            for (std::uint32_t j = 0; j < count; ++j) {
                out[j] = load32(base + columns[j] * stride);
            }
            break;
        }
        // Rotation 2: both axes reversed, so desktop (c, r) is stored (w - 1 - c, h - 1 - r).
        case 2: {
            const std::uint8_t* row = pixels + std::size_t{h - 1 - r} * stride;
            for (std::uint32_t j = 0; j < count; ++j) {
                out[j] = load32(row + std::size_t{w - 1 - columns[j]} * 4);
            }
            break;
        }
        // Every other rotation value: desktop row r is stored column r, and desktop column c is
        // stored row h - 1 - c.
        default: {
            const std::uint8_t* base = pixels + std::size_t{r} * 4;
            for (std::uint32_t j = 0; j < count; ++j) {
                out[j] = load32(base + std::size_t{h - 1 - columns[j]} * stride);
            }
            break;
        }
    }
}

// The nearest source index whose centre is closest to destination index i's
// centre. 64-bit so that very wide sources cannot overflow the product.
std::uint32_t sampleIndex(std::uint32_t sourceSize, std::uint32_t i, std::uint32_t destSize) {
    // Adding half the source size before dividing picks the source pixel under the destination
    // centre. From 1920 to 1280, i = 1 gives (960 + 1920) / 1280 = 2 and i = 2 gives (960 + 3840)
    // / 1280 = 3. For i < destSize the result stays below sourceSize.
    return static_cast<std::uint32_t>(
        (std::uint64_t{sourceSize / 2} + std::uint64_t{sourceSize} * i) / destSize);
}

void checkEncodeArguments(std::uint32_t width, std::uint32_t height, std::size_t destinationSize) {
    // Even sizes are required because each step encodes a 2x2 block into one chroma pair. The
    // width cap also bounds the fixed gather buffers of kMaxConvertWidth entries.
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 || width > kMaxConvertWidth ||
        std::uint64_t{width} * height > kMaxFrameBytes) {
        throw std::invalid_argument("Invalid NV12 picture size");
    }
    // NV12 needs width * height luma bytes plus half that for chroma: 1280x720 needs 921,600 +
    // 460,800 = 1,382,400 bytes.
    if (destinationSize < std::size_t{width} * height * 3 / 2) {
        throw std::invalid_argument("NV12 destination is too small");
    }
}

void checkDecodeSize(std::uint32_t width, std::uint32_t height) {
    // Decode sizes are limited by checkFrameLayout rather than by the encode limits, but must
    // still be even and at least 2.
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 ||
        !checkFrameLayout(width, height)) {
        throw std::invalid_argument("Invalid NV12 picture size");
    }
}

}  // namespace

void encodeRowsScalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from,
                      std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                      std::uint8_t* chroma) noexcept {
    // Each step covers a 2x2 block: bytes 0, 1, 2 of each pixel are B, G, R. chroma[x] and
    // chroma[x + 1] hold the interleaved Cb/Cr pair for columns x and x + 1, so a chroma row is as
    // wide as a luma row.
    for (std::uint32_t x = from; x < width; x += 2) {
        const std::uint8_t* p00 = row0 + std::size_t{x} * 4;
        const std::uint8_t* p01 = p00 + 4;
        const std::uint8_t* p10 = row1 + std::size_t{x} * 4;
        const std::uint8_t* p11 = p10 + 4;
        luma0[x] = lumaOf(p00[0], p00[1], p00[2]);
        luma0[x + 1] = lumaOf(p01[0], p01[1], p01[2]);
        luma1[x] = lumaOf(p10[0], p10[1], p10[2]);
        luma1[x + 1] = lumaOf(p11[0], p11[1], p11[2]);
        // Sums of four 8-bit samples, at most 1,020; cbOf and crOf receive these sums rather than
        // averages.
        const int sumB = p00[0] + p01[0] + p10[0] + p11[0];
        const int sumG = p00[1] + p01[1] + p10[1] + p11[1];
        const int sumR = p00[2] + p01[2] + p10[2] + p11[2];
        chroma[x] = cbOf(sumB, sumG, sumR);
        chroma[x + 1] = crOf(sumB, sumG, sumR);
    }
}

void sampleOddPixelsScalar(const std::uint8_t* row, std::uint32_t from, std::uint32_t count,
                           std::uint32_t* out) noexcept {
    for (std::uint32_t j = from; j < count; ++j) {
        // Output j is source pixel 2j + 1 at byte 8j + 4, so a 2560-wide row halved to 1280 reads
        // pixels 1, 3, ..., 2559.
        out[j] = load32(row + std::size_t{j} * 8 + 4);
    }
}

void decodeRowsScalar(const std::uint8_t* luma0, const std::uint8_t* luma1, const std::uint8_t* cb,
                      const std::uint8_t* cr, std::size_t chromaStep, std::uint32_t from,
                      std::uint32_t width, std::uint8_t* out0, std::uint8_t* out1) noexcept {
    // One chroma sample covers two columns: with NV12's step of 2, column 6 gives pair 6, reading
    // Cb at byte 6 and Cr at byte 7.
    for (std::uint32_t x = from; x < width; x += 2) {
        const std::size_t pair = std::size_t{x / 2} * chromaStep;
        const int u = cb[pair];
        const int v = cr[pair];
        decodePixel(luma0[x], u, v, out0 + std::size_t{x} * 4);
        decodePixel(luma0[x + 1], u, v, out0 + std::size_t{x} * 4 + 4);
        decodePixel(luma1[x], u, v, out1 + std::size_t{x} * 4);
        decodePixel(luma1[x + 1], u, v, out1 + std::size_t{x} * 4 + 4);
    }
}

bool simdLevelSupported(SimdLevel level) noexcept {
    switch (level) {
        case SimdLevel::Scalar:
            return true;
#if defined(__x86_64__)
        case SimdLevel::Sse2:
            // SSE2 is part of the x86-64 baseline, so it needs no probe.
            return true;
        case SimdLevel::Avx2:
            // __builtin_cpu_init must run before __builtin_cpu_supports gives a reliable answer.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#endif
        default:
            return false;
    }
}

SimdLevel bestSimdLevel() noexcept {
    // Probed once, by the thread-safe static initialiser on the first call; later calls read the
    // stored level.
    static const SimdLevel best = simdLevelSupported(SimdLevel::Avx2)   ? SimdLevel::Avx2
                                  : simdLevelSupported(SimdLevel::Sse2) ? SimdLevel::Sse2
                                                                        : SimdLevel::Scalar;
    return best;
}

const RowKernels& rowKernels(SimdLevel level) noexcept {
#if defined(__x86_64__)
    // An AVX2 request on a CPU without AVX2 falls back to the SSE2 table, as does any other
    // non-scalar level on x86-64.
    if (level == SimdLevel::Avx2 && simdLevelSupported(level)) {
        return kAvx2Kernels;
    }
    if (level != SimdLevel::Scalar) {
        return kSse2Kernels;
    }
#else
    (void)level;
#endif
    return kScalarKernels;
}

void convertBgraToNv12(const Frame& source, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> destination, SimdLevel level) {
    checkEncodeArguments(width, height, destination.size());
    const RowKernels& kernels = rowKernels(level);
    const std::uint32_t sourceWidth = source.desktopWidth();
    const std::uint32_t sourceHeight = source.desktopHeight();

    // Rows are read in place when they need neither sampling nor rotation;
    // otherwise the sampled pixels are gathered first.
    const bool inPlace = source.rotation() == 0 && sourceWidth == width;
    // Halving the width without rotation samples every odd pixel.
    const bool halving = source.rotation() == 0 && sourceWidth == 2 * width;
    // The column map, only where the gathering reads it (one 64-bit division
    // per column, about 2% of a same-size conversion).
    std::array<std::uint32_t, kMaxConvertWidth> columns;
    if (!inPlace && !halving) {
        for (std::uint32_t j = 0; j < width; ++j) {
            columns[j] = sampleIndex(sourceWidth, j, width);
        }
    }
    const bool sameHeight = sourceHeight == height;
    // Stack buffers of kMaxConvertWidth pixels each; checkEncodeArguments has already capped width
    // there, so gathering stays inside them.
    alignas(64) std::array<std::uint32_t, kMaxConvertWidth> gathered0;
    alignas(64) std::array<std::uint32_t, kMaxConvertWidth> gathered1;

    std::uint8_t* luma = destination.data();
    std::uint8_t* chroma = luma + std::size_t{width} * height;
    // Each pass writes two luma rows and one chroma row; height is even, so y + 1 is always a
    // valid row.
    for (std::uint32_t y = 0; y < height; y += 2) {
        // The same height maps each row to itself.
        const std::uint32_t r0 = sameHeight ? y : sampleIndex(sourceHeight, y, height);
        // From 1080 to 720, y = 0 and y = 1 map to source rows 0 and (540 + 1080) / 720 = 2.
        const std::uint32_t r1 = sameHeight ? y + 1 : sampleIndex(sourceHeight, y + 1, height);
        const std::uint8_t* row0;
        const std::uint8_t* row1;
        if (inPlace) {
            row0 = source.pixels() + std::size_t{r0} * source.stride();
            row1 = source.pixels() + std::size_t{r1} * source.stride();
        } else if (halving) {
            // Halving samples columns only; the rows are still the r0 and r1 chosen by the height
            // mapping.
            kernels.sampleOddPixels(source.pixels() + std::size_t{r0} * source.stride(), width,
                                    gathered0.data());
            kernels.sampleOddPixels(source.pixels() + std::size_t{r1} * source.stride(), width,
                                    gathered1.data());
            row0 = reinterpret_cast<const std::uint8_t*>(gathered0.data());
            row1 = reinterpret_cast<const std::uint8_t*>(gathered1.data());
        } else {
            gatherRow(source, r0, columns.data(), width, gathered0.data());
            gatherRow(source, r1, columns.data(), width, gathered1.data());
            row0 = reinterpret_cast<const std::uint8_t*>(gathered0.data());
            row1 = reinterpret_cast<const std::uint8_t*>(gathered1.data());
        }
        // Rows y and y + 1 share chroma row y / 2, which is width bytes long in the interleaved
        // plane.
        kernels.encodeRows(row0, row1, width, luma + std::size_t{y} * width,
                           luma + std::size_t{y + 1} * width, chroma + std::size_t{y / 2} * width);
    }
}

std::shared_ptr<Frame> convertNv12ToBgra(std::span<const std::uint8_t> buffer, std::uint32_t pitch,
                                         std::uint32_t paddedHeight, std::uint32_t width,
                                         std::uint32_t height, std::int64_t timestamp,
                                         FramePool& pool, SimdLevel level) {
    checkDecodeSize(width, height);
    std::uint64_t rowPitch = pitch;
    std::uint64_t rowsBeforeChroma = paddedHeight;
    // A buffer of exactly width * height * 3 / 2 bytes is treated as tightly packed and pitch and
    // paddedHeight are ignored; otherwise the chroma plane starts after paddedHeight rows of pitch
    // bytes.
    if (buffer.size() == std::uint64_t{width} * height * 3 / 2) {
        rowPitch = width;
        rowsBeforeChroma = height;
    } else if (pitch < width || paddedHeight < height) {
        throw std::invalid_argument("Invalid NV12 pitch or padded height");
    }
    // The buffer must reach through height / 2 chroma rows past the luma rows: pitch 1920, padded
    // height 1088 and height 1080 need 1920 * (1088 + 540) = 3,125,760 bytes.
    if (buffer.size() < rowPitch * (rowsBeforeChroma + height / 2)) {
        throw TruncatedPictureError();
    }
    // A frame is taken from the pool only after every check has passed, so refused input takes
    // none.
    auto frame = pool.acquire(width, height, 0, timestamp, false);
    const std::uint8_t* luma = buffer.data();
    convertNv12PlaneRows({luma, rowPitch}, {luma + rowPitch * rowsBeforeChroma, rowPitch}, width, 0,
                         height, frame->mutablePixels(), frame->stride(), level);
    return frame;
}

std::shared_ptr<Frame> convertYuv420pToBgra(PlaneView luma, PlaneView cb, PlaneView cr,
                                            std::uint32_t width, std::uint32_t height,
                                            std::int64_t timestamp, FramePool& pool,
                                            SimdLevel level) {
    checkDecodeSize(width, height);
    // Chroma planes are half width, so their pitch must cover at least width / 2 bytes per row.
    if (!luma.data || !cb.data || !cr.data || luma.pitch < width || cb.pitch < width / 2 ||
        cr.pitch < width / 2) {
        throw std::invalid_argument("Invalid planar picture");
    }
    auto frame = pool.acquire(width, height, 0, timestamp, false);
    convertYuv420pRows(luma, cb, cr, width, 0, height, frame->mutablePixels(), frame->stride(),
                       level);
    return frame;
}

void convertYuv420pRows(PlaneView luma, PlaneView cb, PlaneView cr, std::uint32_t width,
                        std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out,
                        std::size_t stride, SimdLevel level) noexcept {
    const RowKernels& kernels = rowKernels(level);
    // Steps two rows at a time with chroma row y / 2, so firstRow must be even; an odd start would
    // pair rows with the wrong chroma row.
    for (std::size_t y = firstRow; y < endRow; y += 2) {
        kernels.decodeI420Rows(luma.data + y * luma.pitch, luma.data + (y + 1) * luma.pitch,
                               cb.data + (y / 2) * cb.pitch, cr.data + (y / 2) * cr.pitch, width,
                               out + y * stride, out + (y + 1) * stride);
    }
}

void convertNv12PlaneRows(PlaneView luma, PlaneView chroma, std::uint32_t width,
                          std::uint32_t firstRow, std::uint32_t endRow, std::uint8_t* out,
                          std::size_t stride, SimdLevel level) noexcept {
    const RowKernels& kernels = rowKernels(level);
    for (std::size_t y = firstRow; y < endRow; y += 2) {
        // The same two-row stepping, with one interleaved chroma row per two luma rows.
        kernels.decodeNv12Rows(luma.data + y * luma.pitch, luma.data + (y + 1) * luma.pitch,
                               chroma.data + (y / 2) * chroma.pitch, width, out + y * stride,
                               out + (y + 1) * stride);
    }
}

void referenceBgraToNv12(const Frame& source, std::uint32_t width, std::uint32_t height,
                         std::span<std::uint8_t> destination) {
    checkEncodeArguments(width, height, destination.size());
    const std::uint32_t sw = source.desktopWidth();
    const std::uint32_t sh = source.desktopHeight();
    // Maps each desktop position to its stored pixel through desktopToStored, so rotation is
    // handled per pixel rather than by gatherRow's loops.
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const StoredPosition at =
            desktopToStored(source.rotation(), source.width(), source.height(), x, y);
        return source.pixels() + std::size_t{at.row} * source.stride() + std::size_t{at.column} * 4;
    };
    std::uint8_t* luma = destination.data();
    std::uint8_t* chroma = luma + std::size_t{width} * height;
    for (std::uint32_t y = 0; y < height; y += 2) {
        // Uses the same nearest-neighbour sampling as the fast path, but recomputes it for every
        // row and column with no in-place or halving shortcut.
        const std::uint32_t r0 = sampleIndex(sh, y, height);
        const std::uint32_t r1 = sampleIndex(sh, y + 1, height);
        for (std::uint32_t x = 0; x < width; x += 2) {
            const std::uint32_t c0 = sampleIndex(sw, x, width);
            const std::uint32_t c1 = sampleIndex(sw, x + 1, width);
            const std::uint8_t* p[4] = {pixel(c0, r0), pixel(c1, r0), pixel(c0, r1), pixel(c1, r1)};
            const std::size_t at[4] = {std::size_t{y} * width + x, std::size_t{y} * width + x + 1,
                                       std::size_t{y + 1} * width + x,
                                       std::size_t{y + 1} * width + x + 1};
            int sumB = 0;
            int sumG = 0;
            int sumR = 0;
            for (int i = 0; i < 4; ++i) {
                const int b = p[i][0];
                const int g = p[i][1];
                const int r = p[i][2];
                luma[at[i]] =
                    static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
                sumB += b;
                sumG += g;
                sumR += r;
            }
            std::uint8_t* pair = chroma + std::size_t{y / 2} * width + x;
            pair[0] =
                static_cast<std::uint8_t>(((112 * sumB - 74 * sumG - 38 * sumR + 512) >> 10) + 128);
            pair[1] =
                static_cast<std::uint8_t>(((112 * sumR - 94 * sumG - 18 * sumB + 512) >> 10) + 128);
        }
    }
}

void referenceNv12ToBgra(const std::uint8_t* buffer, std::size_t pitch, std::size_t chromaOffset,
                         std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    const std::uint8_t* chroma = buffer + chromaOffset;
    for (std::uint32_t j = 0; j < height; ++j) {
        for (std::uint32_t k = 0; k < width; k += 2) {
            // u and v are the interleaved pair for columns k and k + 1 of chroma row j / 2.
            const int u = chroma[(j / 2) * pitch + k];
            const int v = chroma[(j / 2) * pitch + k + 1];
            for (std::uint32_t i = k; i < k + 2; ++i) {
                // Luma is rescaled from the 16..235 range in 8.8 fixed point: Y = 235 with neutral
                // chroma gives (298 * 219 + 128) >> 8 = 255.
                const int c = 298 * (buffer[j * pitch + i] - 16);
                const int d = u - 128;
                const int e = v - 128;
                std::uint8_t* o = out + (std::size_t{j} * width + i) * 4;
                o[0] = clampByte((c + 516 * d + 128) >> 8);
                o[1] = clampByte((c - 100 * d - 208 * e + 128) >> 8);
                o[2] = clampByte((c + 409 * e + 128) >> 8);
                o[3] = 255;
            }
        }
    }
}

}  // namespace detail

void convertBgraToNv12(const Frame& source, std::uint32_t width, std::uint32_t height,
                       std::span<std::uint8_t> destination) {
    // The public entry points pass bestSimdLevel(); the detail forms accept any SimdLevel.
    detail::convertBgraToNv12(source, width, height, destination, detail::bestSimdLevel());
}

std::shared_ptr<Frame> convertNv12ToBgra(std::span<const std::uint8_t> buffer, std::uint32_t pitch,
                                         std::uint32_t paddedHeight, std::uint32_t width,
                                         std::uint32_t height, std::int64_t timestamp,
                                         FramePool& pool) {
    return detail::convertNv12ToBgra(buffer, pitch, paddedHeight, width, height, timestamp, pool,
                                     detail::bestSimdLevel());
}

std::shared_ptr<Frame> convertYuv420pToBgra(PlaneView luma, PlaneView cb, PlaneView cr,
                                            std::uint32_t width, std::uint32_t height,
                                            std::int64_t timestamp, FramePool& pool) {
    return detail::convertYuv420pToBgra(luma, cb, cr, width, height, timestamp, pool,
                                        detail::bestSimdLevel());
}

}  // namespace tarvolin::remote
