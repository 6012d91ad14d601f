// The H.264 encoder and decoder on the real codec: bounds, access-unit checks,
// round trips at the edge sizes, the picture staying close to its source, the
// dimension rules and the choice of the software encoder on this machine.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/colour_conversion.h"
#include "media/h264_decoder.h"
#include "media/h264_encoder.h"
#include "tarvolin_media_synthetic.h"

namespace tarvolin::remote {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs f and returns the message of an Exception it throws, or the text "(no error)" when f
// returns normally; other exception types are not caught here.
template <typename Exception, typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Encodes each frame and returns one access unit per frame.
std::vector<AccessUnit> encodeAll(H264Encoder& encoder, const std::vector<FramePtr>& frames,
                                  std::int64_t step = 40'000) {
    // Each submit is followed at once by one receive, so the encoder never holds more than one
    // picture; with the default step, picture 3 is stamped 120,000.
    std::vector<AccessUnit> units;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(encoder.submitFrame(*frames[i], static_cast<std::int64_t>(i) * step));
        auto unit = encoder.receiveAccessUnit();
        // EXPECT rather than ASSERT, so a missing unit leaves the vector short instead of ending
        // the loop; callers compare its size with the frame count.
        EXPECT_TRUE(unit) << "picture " << i;
        if (unit) {
            units.push_back(std::move(*unit));
        }
    }
    return units;
}

std::vector<FramePtr> desktopFrames(std::uint32_t w, std::uint32_t h, int count) {
    SyntheticDesktop desktop(w, h);
    // The pool is sized to count, the number of frames this vector keeps alive together.
    FramePool pool(static_cast<std::size_t>(count));
    std::vector<FramePtr> frames;
    for (int i = 0; i < count; ++i) {
        frames.push_back(desktop.next(pool, i));
    }
    return frames;
}

// Mean absolute difference over B, G, R of two frames of the same size.
double meanError(const Frame& a, const Frame& b) {
    double sum = 0;
    // Both frames are walked with a's byte layout, so they must share size and stride; byte 3 of
    // each pixel (alpha) is skipped.
    for (std::uint64_t i = 0; i < a.byteSize(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            sum += std::abs(int(a.pixels()[i + c]) - int(b.pixels()[i + c]));
        }
    }
    // Divides by the number of samples: a 64 × 64 frame has 16,384 bytes, which is 4,096 pixels
    // and so 12,288 B, G and R samples.
    return sum / (double(a.byteSize()) / 4 * 3);
}

// The largest per-row mean difference: a row the decoder left unwritten
// stands out here while it hardly moves the mean of the whole picture.
double worstRowError(const Frame& a, const Frame& b) {
    double worst = 0;
    for (std::uint32_t y = 0; y < a.height(); ++y) {
        double sum = 0;
        // The row bounds are widened to 64 bits before the multiply; the divisor below assumes
        // stride is width × 4.
        for (std::uint64_t i = std::uint64_t{y} * a.stride(); i < std::uint64_t{y + 1} * a.stride();
             i += 4) {
            for (int c = 0; c < 3; ++c) {
                sum += std::abs(int(a.pixels()[i + c]) - int(b.pixels()[i + c]));
            }
        }
        worst = std::max(worst, sum / (double(a.width()) * 3));
    }
    return worst;
}

TEST(H264Codec, CodecErrorsCarryTheStepAndTheCodeInHexadecimal) {
    // A non-negative result comes back unchanged.
    EXPECT_EQ(checkCodecResult(5, "Step"), 5);
    // -11 as a 32-bit two's-complement value is 0xfffffff5, and the message is the step name
    // followed by that code.
    EXPECT_EQ(errorOf<std::runtime_error>([] { checkCodecResult(-11, "Submit NV12 input"); }),
              "Submit NV12 input (0xfffffff5)");
    // Likewise -0x10 becomes 0xfffffff0, shown with eight hexadecimal digits.
    EXPECT_EQ(errorOf<std::runtime_error>([] { checkCodecResult(-0x10, "Open"); }),
              "Open (0xfffffff0)");
}

TEST(H264Encoder, RefusesProfilesOutOfBoundsBeforeOpeningAnything) {
    struct Case {
        EncodeFormat format;
        std::uint32_t bitRate;
    };
    // Each case sits one step outside an edge that the round-trip test meets exactly: 62, 2562 and
    // 1602 beside 64, 2560 and 1600; rates 4 and 31 beside 5 and 30; the odd sizes 1281 and 65;
    // bit rates one below 200,000 and one above 20,000,000.
    const Case cases[] = {
        {{1281, 720, 25}, 4'000'000}, {{62, 64, 25}, 4'000'000},   {{2562, 720, 25}, 4'000'000},
        {{64, 62, 25}, 4'000'000},    {{64, 1602, 25}, 4'000'000}, {{64, 65, 25}, 4'000'000},
        {{640, 360, 4}, 4'000'000},   {{640, 360, 31}, 4'000'000}, {{640, 360, 25}, 199'999},
        {{640, 360, 25}, 20'000'001},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            errorOf<std::invalid_argument>([&] { createEncoder(c.format, c.bitRate, false); }),
            "Encoder profile is out of bounds")
            << c.format.width << "x" << c.format.height << "@" << int(c.format.frameRate);
    }
    // The decoder applies the same size and rate limits: 62 × 64 fails on width even at the lowest
    // accepted rate.
    const EncodeFormat badDecoderFormats[] = {
        {1281, 720, 25}, {64, 1602, 25}, {640, 360, 31}, {62, 64, 5}};
    for (const EncodeFormat& f : badDecoderFormats) {
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { createDecoder(f); }),
                  "Decoder format is out of bounds");
    }
}

TEST(H264Encoder, UsesTheSoftwareEncoderWithoutALogLineWhenNoDeviceIsPresent) {
    // Only what createEncoder writes is captured, so the check below sees nothing from earlier
    // tests.
    testing::internal::CaptureStderr();
    const auto encoder = createEncoder({640, 360, 25}, 1'000'000, true);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(encoder->isHardware());
    // The test expects a machine with no hardware device; falling back to software must write no
    // line with the program's prefix.
    EXPECT_THAT(log, Not(HasSubstr("Tarvolin.Remote:")));
}

TEST(H264Codec, RoundTripsAtTheEdgeSizesOnePictureOutPerUnitIn) {
    // The smallest size and rate, a width of 1366 that is not a multiple of 16, and the largest
    // size and rate.
    const EncodeFormat formats[] = {{64, 64, 5}, {1366, 768, 25}, {2560, 1600, 30}};
    for (const EncodeFormat& format : formats) {
        const auto encoder = createEncoder(format, 8'000'000, false);
        const auto frames = desktopFrames(format.width, format.height, 4);
        const auto units = encodeAll(*encoder, frames);
        ASSERT_EQ(units.size(), frames.size());
        // The first unit must carry the parameter set, or no decoder could start from it.
        EXPECT_TRUE(containsSequenceParameterSet(units[0].bytes));

        const auto decoder = createDecoder(format);
        for (std::size_t i = 0; i < units.size(); ++i) {
            // Timestamps pass through unchanged: unit 2 carries 80,000.
            EXPECT_EQ(units[i].timestamp, static_cast<std::int64_t>(i) * 40'000);
            ASSERT_TRUE(decoder->submitAccessUnit(units[i]));
            const auto picture = decoder->receiveFrame();
            ASSERT_TRUE(picture) << format.width << "x" << format.height << " unit " << i;
            EXPECT_EQ((*picture)->width(), format.width);
            EXPECT_EQ((*picture)->height(), format.height);
            EXPECT_EQ((*picture)->rotation(), 0u);
            // One picture comes out per unit, so a second receive straight after must come back
            // empty.
            EXPECT_FALSE(decoder->receiveFrame()) << "no picture is held back";
        }
    }
}

TEST(H264Codec, AStillPictureStaysCloseToItsSourceAndAnOddSourceIsScaled) {
    struct Case {
        std::uint32_t sourceW, sourceH;
        EncodeFormat format;
    };
    // The second case feeds an odd 1001 × 555 source into a 640 × 360 encoder, which must scale
    // it.
    const Case cases[] = {{1280, 720, {1280, 720, 25}}, {1001, 555, {640, 360, 25}}};
    for (const Case& c : cases) {
        const auto source = desktopFrames(c.sourceW, c.sourceH, 1).front();
        const auto encoder = createEncoder(c.format, 4'000'000, false);
        const auto decoder = createDecoder(c.format);
        FramePtr last;
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(encoder->submitFrame(*source, i * 40'000));
            const auto unit = encoder->receiveAccessUnit();
            ASSERT_TRUE(unit);
            ASSERT_TRUE(decoder->submitAccessUnit(*unit));
            // value() throws if the decoder held a picture back, which fails the test; only the
            // eighth picture is kept for the comparison.
            last = decoder->receiveFrame().value();
        }
        // What the picture is after our own conversion to the encode size and
        // back: the codec adds only a small error to it.
        std::vector<std::uint8_t> nv12(c.format.width * c.format.height * 3 / 2);
        // The buffer holds the luma plane plus chroma at half size in both directions: for 640 ×
        // 360 that is 230,400 + 115,200 = 345,600 bytes.
        convertBgraToNv12(*source, c.format.width, c.format.height, nv12);
        FramePool pool;
        const auto expected = convertNv12ToBgra(nv12, c.format.width, c.format.height,
                                                c.format.width, c.format.height, 0, pool);
        // The limit is a mean of 2 levels out of 255 per colour sample.
        EXPECT_LT(meanError(*last, *expected), 2.0) << c.sourceW << "x" << c.sourceH;
        // Every row is converted, whichever thread converts it.
        EXPECT_LT(worstRowError(*last, *expected), 8.0) << c.sourceW << "x" << c.sourceH;
    }
}

TEST(H264Encoder, KeepsAtMostTwoPicturesInFlightAndChecksTimestamps) {
    const auto encoder = createEncoder({64, 64, 10}, 500'000, false);
    const auto frame = desktopFrames(64, 64, 1).front();
    // At 10 pictures per second, the timestamps are 100,000 apart.
    EXPECT_TRUE(encoder->submitFrame(*frame, 0));
    EXPECT_TRUE(encoder->submitFrame(*frame, 100'000));
    // A third picture while two are in flight is refused by returning false, not by throwing.
    EXPECT_FALSE(encoder->submitFrame(*frame, 200'000));
    const auto first = encoder->receiveAccessUnit();
    const auto second = encoder->receiveAccessUnit();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->timestamp, 0);
    EXPECT_EQ(second->timestamp, 100'000);
    EXPECT_FALSE(encoder->receiveAccessUnit());
    // Once both units are drained, there is room again.
    EXPECT_TRUE(encoder->submitFrame(*frame, 200'000));
    ASSERT_TRUE(encoder->receiveAccessUnit());
    // A timestamp past the bound throws instead of returning false.
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { encoder->submitFrame(*frame, kMaxTimestampMicroseconds + 1); }),
              "Video timestamp out of range");
    // The bound itself is accepted.
    EXPECT_TRUE(encoder->submitFrame(*frame, kMaxTimestampMicroseconds));
}

TEST(H264Decoder, ChecksEachAccessUnitWithItsText) {
    const EncodeFormat format{64, 64, 10};
    const auto encoder = createEncoder(format, 500'000, false);
    const auto units = encodeAll(*encoder, desktopFrames(64, 64, 2));
    ASSERT_EQ(units.size(), 2u);
    // The second unit must lack a parameter set for the first invalid case to mean anything.
    ASSERT_FALSE(containsSequenceParameterSet(units[1].bytes));

    const auto decoder = createDecoder(format);
    auto unit = [](std::vector<std::uint8_t> bytes, std::int64_t t = 0) {
        return AccessUnit{t, std::move(bytes)};
    };
    // Begins like the short cases, so only its length, one byte over kMaxAccessUnitBytes, sets it
    // apart.
    std::vector<std::uint8_t> tooLong(kMaxAccessUnitBytes + 1, 0);
    tooLong[3] = 1;
    tooLong[4] = 0x67;
    const AccessUnit invalid[] = {
        units[1],                           // the first unit without a parameter set
        unit({0, 0, 1, 0x67}),              // truncated: 4 bytes
        unit({}),                           // empty
        unit({1, 0, 0, 1, 0x67, 0x42, 0}),  // not Annex B
        unit(tooLong),                      // past 1,048,568 bytes
    };
    for (const AccessUnit& u : invalid) {
        EXPECT_EQ(errorOf<std::runtime_error>([&] { decoder->submitAccessUnit(u); }),
                  "Invalid H.264 access unit")
            << u.bytes.size();
    }
    AccessUnit late = units[0];
    // A valid unit with an out-of-range timestamp gets its own message, so the timestamp is
    // checked apart from the bytes.
    late.timestamp = kMaxTimestampMicroseconds + 1;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { decoder->submitAccessUnit(late); }),
              "Video timestamp out of range");

    // After the first unit, units without parameter sets are fine.
    ASSERT_TRUE(decoder->submitAccessUnit(units[0]));
    ASSERT_TRUE(decoder->receiveFrame());
    ASSERT_TRUE(decoder->submitAccessUnit(units[1]));
    ASSERT_TRUE(decoder->receiveFrame());
}

TEST(H264Decoder, AcceptsUpTo32PaddingRowsAndCropsToTheAnnouncedSize) {
    struct Case {
        EncodeFormat stream;
        bool accepted;
    };
    // The decoder is always made for 640 × 360.
    const Case cases[] = {
        {{640, 360, 25}, true},  {{640, 392, 25}, true},  {{672, 360, 25}, true},
        {{640, 394, 25}, false}, {{674, 360, 25}, false}, {{640, 358, 25}, false},
    };
    for (const Case& c : cases) {
        const auto encoder = createEncoder(c.stream, 1'000'000, false);
        const auto units = encodeAll(*encoder, desktopFrames(c.stream.width, c.stream.height, 1));
        const auto decoder = createDecoder({640, 360, 25});
        // Submitting succeeds even for a mismatched stream; the size check comes when a picture is
        // received.
        ASSERT_TRUE(decoder->submitAccessUnit(units.at(0)));
        if (c.accepted) {
            const auto picture = decoder->receiveFrame();
            ASSERT_TRUE(picture);
            EXPECT_EQ((*picture)->width(), 640u);
            EXPECT_EQ((*picture)->height(), 360u);
        } else {
            EXPECT_EQ(errorOf<std::runtime_error>([&] { decoder->receiveFrame(); }),
                      "Decoder dimensions do not match the negotiated format")
                << c.stream.width << "x" << c.stream.height;
        }
    }
}

}  // namespace
}  // namespace tarvolin::remote
