// The BT.601 limited-range conversions: the fixed values, the sampling and
// rotation rules, the decoder buffer layouts, and byte equality of every
// instruction-set level with the per-pixel reference.
#include "media/colour_conversion.h"

#include <array>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "media/colour_conversion_internal.h"

namespace tarvolin::remote {
namespace {

using detail::SimdLevel;

// One pixel in BGRA byte order, without its alpha byte.
struct Bgr {
    std::uint8_t b, g, r;
};

// Lists the levels from Scalar up to Avx2, keeping only those this processor can run, so every
// test checks each runnable level and skips the rest.
std::vector<SimdLevel> supportedLevels() {
    std::vector<SimdLevel> levels;
    for (SimdLevel level : {SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx2}) {
        if (detail::simdLevelSupported(level)) {
            levels.push_back(level);
        }
    }
    return levels;
}

// Steps through all byteSize bytes four at a time and writes each colour and alpha byte.
std::shared_ptr<Frame> solidFrame(std::uint32_t width, std::uint32_t height, Bgr colour) {
    auto frame = Frame::create(width, height);
    std::uint8_t* p = frame->mutablePixels();
    for (std::uint64_t i = 0; i < frame->byteSize(); i += 4) {
        p[i] = colour.b;
        p[i + 1] = colour.g;
        p[i + 2] = colour.r;
        p[i + 3] = 0x5A;  // alpha is ignored
    }
    return frame;
}

// Every byte is random, including alpha and any bytes the stride adds beyond each row.
std::shared_ptr<Frame> randomFrame(std::uint32_t width, std::uint32_t height,
                                   std::uint32_t rotation, std::mt19937& random) {
    auto frame = Frame::create(width, height, rotation);
    std::uint8_t* p = frame->mutablePixels();
    for (std::uint64_t i = 0; i < frame->byteSize(); ++i) {
        p[i] = static_cast<std::uint8_t>(random());
    }
    return frame;
}

// The output is sized as NV12: W × H luma bytes followed by W × H / 2 interleaved chroma bytes.
// For example, 66 × 4 gives 264 + 132 = 396. The 0xEE prefill makes any byte the converter leaves
// unwritten show up in the comparisons.
std::vector<std::uint8_t> encode(const Frame& frame, std::uint32_t width, std::uint32_t height,
                                 SimdLevel level) {
    std::vector<std::uint8_t> out(width * height * 3 / 2, 0xEE);
    detail::convertBgraToNv12(frame, width, height, out, level);
    return out;
}

TEST(ConvertBgraToNv12, GivesTheFixedValuesOfWhiteBlackAndRed) {
    struct Case {
        Bgr colour;
        int y, cb, cr;
    };
    // BT.601 limited range. Red (BGR 0,0,255) gives Y 82, Cb 90, Cr 240; blue (255,0,0) gives 41,
    // 240, 110. White and black are 235 and 16, with neutral chroma 128.
    const Case cases[] = {
        {{255, 255, 255}, 235, 128, 128}, {{0, 0, 0}, 16, 128, 128},  {{0, 0, 255}, 82, 90, 240},
        {{255, 0, 0}, 41, 240, 110},      {{0, 255, 0}, 144, 54, 34},
    };
    for (SimdLevel level : supportedLevels()) {
        for (const Case& c : cases) {
            // 66 × 4 exercises the vector bodies and the scalar tails.
            const auto nv12 = encode(*solidFrame(66, 4, c.colour), 66, 4, level);
            for (std::size_t i = 0; i < 66 * 4; ++i) {
                ASSERT_EQ(nv12[i], c.y) << int(level) << " luma " << i;
            }
            // Chroma follows the luma plane as Cb, Cr pairs. 66 × 4 gives 33 pairs per chroma row
            // over 2 rows.
            for (std::size_t i = 66 * 4; i < nv12.size(); i += 2) {
                ASSERT_EQ(nv12[i], c.cb) << int(level) << " chroma " << i;
                ASSERT_EQ(nv12[i + 1], c.cr) << int(level) << " chroma " << i;
            }
        }
    }
}

// Checks only the best level, against the scalar lumaOf of the source pixel at the same
// coordinates. It samples every seventh row and every third column.
TEST(ConvertBgraToNv12, SameSizeMapsEveryPixelToItself) {
    std::mt19937 random(7);
    const auto source = randomFrame(1920, 1080, 0, random);
    const auto nv12 = encode(*source, 1920, 1080, detail::bestSimdLevel());
    for (std::uint32_t y = 0; y < 1080; y += 7) {
        for (std::uint32_t x = 0; x < 1920; x += 3) {
            const std::uint8_t* p = source->pixels() + y * source->stride() + x * 4;
            ASSERT_EQ(nv12[y * 1920 + x], detail::lumaOf(p[0], p[1], p[2])) << x << "," << y;
        }
    }
}

TEST(ConvertBgraToNv12, HalvingReadsTheCentreSampleOfEachTwoByTwoArea) {
    // White only where both coordinates are odd: any other sample shows black.
    auto source = Frame::create(3840, 2160);
    std::uint8_t* p = source->mutablePixels();
    for (std::uint32_t y = 1; y < 2160; y += 2) {
        for (std::uint32_t x = 1; x < 3840; x += 2) {
            // Sets only the blue, green and red bytes of pixels at odd coordinates to 255.
            std::fill_n(p + y * source->stride() + x * 4, 3, 255);
        }
    }
    for (SimdLevel level : supportedLevels()) {
        // Halving 3840 × 2160 to 1920 × 1080 means output pixel (x, y) must read source (2x + 1,
        // 2y + 1). So every luma byte is white 235 and every chroma byte is neutral 128.
        const auto nv12 = encode(*source, 1920, 1080, level);
        for (std::size_t i = 0; i < 1920 * 1080; ++i) {
            ASSERT_EQ(nv12[i], 235) << int(level) << " luma " << i;
        }
        for (std::size_t i = 1920 * 1080; i < nv12.size(); ++i) {
            ASSERT_EQ(nv12[i], 128) << int(level) << " chroma " << i;
        }
    }
}

TEST(ConvertBgraToNv12, EveryRotationGivesTheUprightDesktop) {
    // The desktop is 64 × 32: red top left, green top right, blue bottom left,
    // white bottom right. Each row gives where those quarters are stored.
    constexpr Bgr kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255};
    struct Case {
        std::uint32_t rotation;
        std::array<Bgr, 4> stored;  // top left, top right, bottom left, bottom right
    };
    const Case cases[] = {
        {0, {kRed, kGreen, kBlue, kWhite}},
        {1, {kBlue, kRed, kWhite, kGreen}},
        {2, {kWhite, kBlue, kGreen, kRed}},
        {3, {kGreen, kWhite, kRed, kBlue}},
    };
    // The luma of red, green, blue and white in quarter order, taken from the fixed values above:
    // 82, 144, 41, 235.
    const std::uint8_t expected[4] = {82, 144, 41, 235};
    for (const Case& c : cases) {
        // Odd rotations store the desktop transposed, so a 64 × 32 desktop is stored as 32 × 64.
        const std::uint32_t w = c.rotation % 2 ? 32 : 64;
        const std::uint32_t h = c.rotation % 2 ? 64 : 32;
        auto source = Frame::create(w, h, c.rotation);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                // Row half × 2 + column half picks the stored quarter. For example, y = 40, x = 10
                // in a 32 × 64 store gives 1 × 2 + 0 = 2, bottom left.
                const Bgr colour = c.stored[(y >= h / 2) * 2 + (x >= w / 2)];
                std::uint8_t* p = source->mutablePixels() + y * source->stride() + x * 4;
                p[0] = colour.b;
                p[1] = colour.g;
                p[2] = colour.r;
            }
        }
        // Same size and a downscale, through every level.
        for (const auto& [outW, outH] : {std::pair{64u, 32u}, std::pair{32u, 16u}}) {
            for (SimdLevel level : supportedLevels()) {
                const auto nv12 = encode(*source, outW, outH, level);
                for (std::uint32_t y = 0; y < outH; ++y) {
                    for (std::uint32_t x = 0; x < outW; ++x) {
                        // The quarter of the upright output that this pixel falls in, indexing
                        // expected.
                        const int quarter = (y >= outH / 2) * 2 + (x >= outW / 2);
                        ASSERT_EQ(nv12[y * outW + x], expected[quarter])
                            << "rotation " << c.rotation << " at " << x << "," << y;
                    }
                }
            }
        }
    }
}

// Compares every level byte for byte with the per-pixel reference, over odd sizes, upscales,
// downscales and all four rotations.
TEST(ConvertBgraToNv12, EveryLevelMatchesTheReferenceOnRandomOddSources) {
    std::mt19937 random(42);
    struct Case {
        std::uint32_t sourceW, sourceH, outW, outH;
    };
    // Includes upscales such as 1 × 1 to 66 × 64 and 640 × 480 to 1366 × 768, very thin sources,
    // and a 2560-wide output.
    const Case cases[] = {
        {37, 23, 64, 64},      {1921, 1079, 1280, 720}, {101, 3, 2, 2},      {3, 101, 34, 18},
        {999, 777, 998, 776},  {1, 1, 66, 64},          {2561, 17, 2560, 4}, {640, 480, 1366, 768},
        {1280, 701, 640, 360}, {132, 9, 66, 4},
    };
    for (const Case& c : cases) {
        for (std::uint32_t rotation = 0; rotation < 4; ++rotation) {
            const auto source = randomFrame(c.sourceW, c.sourceH, rotation, random);
            // expected starts zeroed while encode prefills 0xEE, so equality also proves that both
            // paths write every byte.
            std::vector<std::uint8_t> expected(c.outW * c.outH * 3 / 2);
            detail::referenceBgraToNv12(*source, c.outW, c.outH, expected);
            for (SimdLevel level : supportedLevels()) {
                ASSERT_EQ(encode(*source, c.outW, c.outH, level), expected)
                    << c.sourceW << "x" << c.sourceH << " rotation " << rotation << " → " << c.outW
                    << "x" << c.outH << " level " << int(level);
            }
        }
    }
}

// Refuses an odd width, a zero height, a width of 2562 (2560 converts in the reference test
// above), and an output one byte shorter than W × H × 3 / 2. out holds 12000 bytes, which is
// enough for every size tried here, so only the size rules can cause the first three refusals.
TEST(ConvertBgraToNv12, RefusesSizesItCannotWrite) {
    const auto source = Frame::create(8, 8);
    std::vector<std::uint8_t> out(4000 * 2 * 3 / 2);
    EXPECT_THROW(convertBgraToNv12(*source, 63, 64, out), std::invalid_argument);
    EXPECT_THROW(convertBgraToNv12(*source, 64, 0, out), std::invalid_argument);
    EXPECT_THROW(convertBgraToNv12(*source, 2562, 2, out), std::invalid_argument);
    EXPECT_THROW(convertBgraToNv12(*source, 64, 64, std::span(out).first(64 * 64 * 3 / 2 - 1)),
                 std::invalid_argument);
}

// Luma below 16 clamps to black and luma above 235 clamps to white. The output alpha is always
// 255, the rotation is 0 and the timestamp passes through. The red triple decodes to 0,1,255, not
// exactly 0,0,255.
TEST(ConvertNv12ToBgra, DecodesTheFixedLumaValues) {
    struct Case {
        std::uint8_t y, u, v;
        Bgr expected;
    };
    const Case cases[] = {
        {235, 128, 128, {255, 255, 255}}, {16, 128, 128, {0, 0, 0}},
        {0, 128, 128, {0, 0, 0}},         {255, 128, 128, {255, 255, 255}},
        {82, 90, 240, {0, 1, 255}},       {126, 128, 128, {128, 128, 128}},
    };
    FramePool pool;
    for (SimdLevel level : supportedLevels()) {
        for (const Case& c : cases) {
            // 66 × 2: vector bodies and scalar tails.
            std::vector<std::uint8_t> nv12(66 * 2, c.y);
            for (int i = 0; i < 66 / 2; ++i) {
                nv12.push_back(c.u);
                nv12.push_back(c.v);
            }
            // The arguments are pitch 66, padded height 66 rows... specifically: pitch 66, padded
            // height 2, width 66, height 2 and timestamp 5. This is the packed layout.
            const auto frame = detail::convertNv12ToBgra(nv12, 66, 2, 66, 2, 5, pool, level);
            EXPECT_EQ(frame->rotation(), 0u);
            EXPECT_EQ(frame->timestamp(), 5);
            for (std::uint64_t i = 0; i < frame->byteSize(); i += 4) {
                const std::uint8_t* p = frame->pixels() + i;
                ASSERT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
                          (std::array<int, 4>{c.expected.b, c.expected.g, c.expected.r, 255}))
                    << "Y=" << int(c.y) << " level " << int(level) << " byte " << i;
            }
        }
    }
}

// A random NV12 picture with `pitch` bytes per row and the chroma after
// `paddedHeight` rows; padding bytes are random too.
std::vector<std::uint8_t> randomNv12(std::size_t pitch, std::size_t paddedHeight,
                                     std::uint32_t height, std::mt19937& random) {
    // The chroma plane starts after paddedHeight rows and has height / 2 rows of pitch bytes. For
    // example, pitch 1920, padded height 1088 and height 1080 give 1920 × (1088 + 540) bytes.
    std::vector<std::uint8_t> buffer(pitch * (paddedHeight + height / 2));
    for (auto& b : buffer) {
        b = static_cast<std::uint8_t>(random());
    }
    return buffer;
}

// Copies every byte of the frame, so the comparison covers all of frame.bytes(), including any
// padding the stride adds.
std::vector<std::uint8_t> pixelsOf(const Frame& frame) {
    return {frame.bytes().begin(), frame.bytes().end()};
}

TEST(ConvertNv12ToBgra, ReadsPaddedAndPackedBuffersLikeTheReference) {
    std::mt19937 random(3);
    FramePool pool;
    struct Case {
        std::uint32_t width, height, pitch, paddedHeight;
    };
    // Each case gives width, height, pitch and padded height. 2 × 2 is the smallest packed
    // picture; the others pad the rows, the height, or both.
    const Case cases[] = {
        {2, 2, 2, 2},           {32, 32, 64, 48}, {66, 34, 96, 40}, {1920, 1080, 1920, 1088},
        {1366, 768, 1408, 784}, {62, 64, 62, 96}, {130, 2, 160, 2},
    };
    for (const Case& c : cases) {
        const auto buffer = randomNv12(c.pitch, c.paddedHeight, c.height, random);
        std::vector<std::uint8_t> expected(std::size_t{c.width} * c.height * 4);
        // The reference takes the chroma offset directly, as pitch × padded height.
        detail::referenceNv12ToBgra(buffer.data(), c.pitch, std::size_t{c.pitch} * c.paddedHeight,
                                    c.width, c.height, expected.data());
        for (SimdLevel level : supportedLevels()) {
            const auto frame = detail::convertNv12ToBgra(buffer, c.pitch, c.paddedHeight, c.width,
                                                         c.height, 0, pool, level);
            ASSERT_EQ(pixelsOf(*frame), expected)
                << c.width << "x" << c.height << " level " << int(level);
        }
    }

    // Exactly W × H × 3 / 2 bytes: packed, whatever pitch the decoder announced.
    const auto packed = randomNv12(1920, 1080, 1080, random);
    std::vector<std::uint8_t> expected(1920 * 1080 * 4);
    detail::referenceNv12ToBgra(packed.data(), 1920, 1920 * 1080, 1920, 1080, expected.data());
    for (SimdLevel level : supportedLevels()) {
        const auto frame =
            detail::convertNv12ToBgra(packed, 2048, 1088, 1920, 1080, 0, pool, level);
        ASSERT_EQ(pixelsOf(*frame), expected) << int(level);
    }
}

TEST(ConvertNv12ToBgra, RefusesTruncatedAndMalformedLayouts) {
    FramePool pool;
    // 64 × (40 + 16) = 3584 bytes is pitch × (padded height + height / 2) for a 32 × 32 picture.
    const std::vector<std::uint8_t> padded(64 * (40 + 16));
    // Enough for the padded layout, one byte short of it.
    EXPECT_NO_THROW(convertNv12ToBgra(padded, 64, 40, 32, 32, 0, pool));
    EXPECT_THROW(
        convertNv12ToBgra(std::span(padded).first(padded.size() - 1), 64, 40, 32, 32, 0, pool),
        TruncatedPictureError);
    // An empty buffer is truncated too.
    EXPECT_THROW(convertNv12ToBgra({}, 64, 40, 32, 32, 0, pool), TruncatedPictureError);
    // A pitch smaller than the width, a padded height smaller than the height, or an odd width is
    // a malformed layout, not a truncated one.
    EXPECT_THROW(convertNv12ToBgra(padded, 30, 40, 32, 32, 0, pool), std::invalid_argument);
    EXPECT_THROW(convertNv12ToBgra(padded, 64, 30, 32, 32, 0, pool), std::invalid_argument);
    EXPECT_THROW(convertNv12ToBgra(padded, 64, 40, 31, 32, 0, pool), std::invalid_argument);
}

// Planar 4:2:0 with separate luma and chroma pitches must decode exactly like the same samples
// interleaved into packed NV12.
TEST(ConvertYuv420pToBgra, MatchesTheNv12ResultOfTheSameSamples) {
    std::mt19937 random(11);
    FramePool pool;
    for (const auto& [width, height] :
         {std::pair{2u, 2u}, std::pair{64u, 64u}, std::pair{98u, 6u}, std::pair{1366u, 768u}}) {
        // Each plane gets extra bytes per row, filled with random values, so the conversion must
        // skip them.
        const std::size_t lumaPitch = width + 32;
        const std::size_t chromaPitch = width / 2 + 16;
        std::vector<std::uint8_t> luma(lumaPitch * height), cb(chromaPitch * height / 2),
            cr(chromaPitch * height / 2);
        for (auto* plane : {&luma, &cb, &cr}) {
            for (auto& b : *plane) {
                b = static_cast<std::uint8_t>(random());
            }
        }
        // The same picture as packed NV12.
        std::vector<std::uint8_t> nv12;
        // Copies only width bytes of each luma row, dropping the padding, to build packed NV12.
        for (std::uint32_t y = 0; y < height; ++y) {
            nv12.insert(nv12.end(), luma.begin() + y * lumaPitch,
                        luma.begin() + y * lumaPitch + width);
        }
        for (std::uint32_t y = 0; y < height / 2; ++y) {
            for (std::uint32_t x = 0; x < width / 2; ++x) {
                // Cb comes before Cr in each NV12 chroma pair.
                nv12.push_back(cb[y * chromaPitch + x]);
                nv12.push_back(cr[y * chromaPitch + x]);
            }
        }
        std::vector<std::uint8_t> expected(std::size_t{width} * height * 4);
        // Packed layout: the pitch equals the width and the chroma starts at width × height.
        detail::referenceNv12ToBgra(nv12.data(), width, std::size_t{width} * height, width, height,
                                    expected.data());
        for (SimdLevel level : supportedLevels()) {
            // Each plane is passed as a pointer and pitch pair. The timestamp 9 is not checked
            // here.
            const auto frame = detail::convertYuv420pToBgra(
                {luma.data(), lumaPitch}, {cb.data(), chromaPitch}, {cr.data(), chromaPitch}, width,
                height, 9, pool, level);
            ASSERT_EQ(pixelsOf(*frame), expected) << width << "x" << height << " " << int(level);
        }
    }
}

}  // namespace
}  // namespace tarvolin::remote
