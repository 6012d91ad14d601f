// Colour conversion against libyuv, the usual fast reference, in the same run.
// libyuv rounds differently; it is a speed reference only. Ours is measured at
// the level the program would choose and at each level below it.
#include <random>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <benchmark/benchmark.h>

#include "media/colour_conversion.h"
#include "media/colour_conversion_internal.h"
#include "media_bench_ratio.h"

namespace tarvolin::remote::bench {
namespace {

using detail::SimdLevel;

// Builds a frame of the given size whose every byte, alpha included, is the low 8 bits of a draw
// from an mt19937 seeded with 1, so each run converts identical content.
std::shared_ptr<Frame> desktopLike(std::uint32_t width, std::uint32_t height) {
    auto frame = Frame::create(width, height);
    std::mt19937 random(1);
    std::uint8_t* p = frame->mutablePixels();
    for (std::uint64_t i = 0; i < frame->byteSize(); ++i) {
        p[i] = static_cast<std::uint8_t>(random());
    }
    return frame;
}

// Converts a srcW × srcH BGRA frame to 1920 × 1080 NV12 at one SIMD level. With the 3840 × 2160
// source, the same call also halves the size in each direction.
void oursBgraToNv12(benchmark::State& state, std::uint32_t srcW, std::uint32_t srcH,
                    SimdLevel level) {
    // A level for which simdLevelSupported returns false is reported as skipped instead of run.
    if (!detail::simdLevelSupported(level)) {
        state.SkipWithError("level not supported");
        return;
    }
    const auto source = desktopLike(srcW, srcH);
    // NV12 size: a full-resolution Y plane of 2,073,600 bytes, followed by interleaved U/V at half
    // resolution both ways (960 × 540 pairs, 1,036,800 bytes), 3,110,400 bytes in all.
    std::vector<std::uint8_t> nv12(1920 * 1080 * 3 / 2);
    for (auto _ : state) {
        detail::convertBgraToNv12(*source, 1920, 1080, nv12, level);
        benchmark::DoNotOptimize(nv12.data());
    }
}

void peerArgbToNv12(benchmark::State& state) {
    const auto source = desktopLike(1920, 1080);
    std::vector<std::uint8_t> nv12(1920 * 1080 * 3 / 2);
    for (auto _ : state) {
        // libyuv's ARGB is stored B, G, R, A in memory, the same byte order as the BGRA frame, so
        // no reordering is needed. The UV plane starts right after the Y plane, and its stride is
        // 1920 because each row holds 960 U/V pairs.
        libyuv::ARGBToNV12(source->pixels(), 1920 * 4, nv12.data(), 1920, nv12.data() + 1920 * 1080,
                           1920, 1920, 1080);
        benchmark::DoNotOptimize(nv12.data());
    }
}

// libyuv's counterpart to our 2160p row takes two passes: a box-filtered downscale into a 1920 ×
// 1080 ARGB scratch buffer, then the NV12 conversion. Both passes are inside the timed loop.
void peerScaleThenNv12(benchmark::State& state) {
    const auto source = desktopLike(3840, 2160);
    std::vector<std::uint8_t> scaled(1920 * 1080 * 4);
    std::vector<std::uint8_t> nv12(1920 * 1080 * 3 / 2);
    for (auto _ : state) {
        libyuv::ARGBScale(source->pixels(), 3840 * 4, 3840, 2160, scaled.data(), 1920 * 4, 1920,
                          1080, libyuv::kFilterBox);
        libyuv::ARGBToNV12(scaled.data(), 1920 * 4, nv12.data(), 1920, nv12.data() + 1920 * 1080,
                           1920, 1920, 1080);
        benchmark::DoNotOptimize(nv12.data());
    }
}

// Fills the Y and U/V planes with random bytes from seed 2. Every byte pattern is valid NV12, so
// no structure is needed to exercise the conversion.
std::vector<std::uint8_t> randomNv12() {
    std::vector<std::uint8_t> nv12(1920 * 1080 * 3 / 2);
    std::mt19937 random(2);
    for (auto& b : nv12) {
        b = static_cast<std::uint8_t>(random());
    }
    return nv12;
}

void oursNv12ToBgra(benchmark::State& state, SimdLevel level) {
    if (!detail::simdLevelSupported(level)) {
        state.SkipWithError("level not supported");
        return;
    }
    const auto nv12 = randomNv12();
    // One FramePool serves every iteration's conversion.
    FramePool pool;
    for (auto _ : state) {
        auto frame = detail::convertNv12ToBgra(nv12, 1920, 1080, 1920, 1080, 0, pool, level);
        benchmark::DoNotOptimize(frame->pixels());
    }
}

void peerNv12ToArgb(benchmark::State& state) {
    const auto nv12 = randomNv12();
    std::vector<std::uint8_t> argb(1920 * 1080 * 4);
    for (auto _ : state) {
        libyuv::NV12ToARGB(nv12.data(), 1920, nv12.data() + 1920 * 1080, 1920, argb.data(),
                           1920 * 4, 1920, 1080);
        benchmark::DoNotOptimize(argb.data());
    }
}

// The three rows again, ours at the level the program chooses and the peer
// in alternating rounds, thread CPU time.
void printPairedRatios() {
    // The level the program would pick on this machine. All three pairs use it, and it is printed
    // as its enumerator value.
    const auto level = detail::bestSimdLevel();
    std::printf("\nAlternating rounds (fastest round, thread CPU time, level %d):\n",
                static_cast<int>(level));
    {
        const auto source = desktopLike(1920, 1080);
        std::vector<std::uint8_t> nv12(1920 * 1080 * 3 / 2);
        printPaired(
            "BGRA->NV12 1080p vs ARGBToNV12",
            measurePaired([&] { detail::convertBgraToNv12(*source, 1920, 1080, nv12, level); },
                          [&] {
                              libyuv::ARGBToNV12(source->pixels(), 1920 * 4, nv12.data(), 1920,
                                                 nv12.data() + 1920 * 1080, 1920, 1920, 1080);
                          },
                          Clock::ThreadCpu));
    }
    {
        const auto nv12 = randomNv12();
        FramePool pool;
        std::vector<std::uint8_t> argb(1920 * 1080 * 4);
        printPaired("NV12->BGRA 1080p vs NV12ToARGB",
                    measurePaired(
                        [&] {
                            auto frame = detail::convertNv12ToBgra(nv12, 1920, 1080, 1920, 1080, 0,
                                                                   pool, level);
                            benchmark::DoNotOptimize(frame->pixels());
                        },
                        [&] {
                            libyuv::NV12ToARGB(nv12.data(), 1920, nv12.data() + 1920 * 1080, 1920,
                                               argb.data(), 1920 * 4, 1920, 1080);
                        },
                        Clock::ThreadCpu));
    }
    {
        const auto source = desktopLike(3840, 2160);
        std::vector<std::uint8_t> scaled(1920 * 1080 * 4);
        std::vector<std::uint8_t> nv12(1920 * 1080 * 3 / 2);
        // This pair passes 20 and 5 to measurePaired, where the two 1080p pairs use its defaults.
        printPaired("BGRA 2160p->NV12 1080p vs ARGBScale+ToNV12",
                    measurePaired(
                        [&] { detail::convertBgraToNv12(*source, 1920, 1080, nv12, level); },
                        [&] {
                            libyuv::ARGBScale(source->pixels(), 3840 * 4, 3840, 2160, scaled.data(),
                                              1920 * 4, 1920, 1080, libyuv::kFilterBox);
                            libyuv::ARGBToNV12(scaled.data(), 1920 * 4, nv12.data(), 1920,
                                               nv12.data() + 1920 * 1080, 1920, 1920, 1080);
                        },
                        Clock::ThreadCpu, 20, 5));
    }
}

}  // namespace
}  // namespace tarvolin::remote::bench

int main(int argc, char** argv) {
    using namespace tarvolin::remote::bench;
    using tarvolin::remote::detail::SimdLevel;
    // Every level is registered for all three rows; on a CPU without AVX2, those rows show the
    // skip error.
    const std::pair<const char*, SimdLevel> levels[] = {
        {"avx2", SimdLevel::Avx2}, {"sse2", SimdLevel::Sse2}, {"scalar", SimdLevel::Scalar}};
    for (const auto& [name, level] : levels) {
        // The name is built in a temporary string, which works because RegisterBenchmark keeps its
        // own copy of the name.
        benchmark::RegisterBenchmark((std::string("BgraToNv12_1080p/ours_") + name).c_str(),
                                     oursBgraToNv12, 1920u, 1080u, level);
        benchmark::RegisterBenchmark((std::string("Bgra2160pToNv12_1080p/ours_") + name).c_str(),
                                     oursBgraToNv12, 3840u, 2160u, level);
        benchmark::RegisterBenchmark((std::string("Nv12ToBgra_1080p/ours_") + name).c_str(),
                                     oursNv12ToBgra, level);
    }
    benchmark::RegisterBenchmark("BgraToNv12_1080p/libyuv_ARGBToNV12", peerArgbToNv12);
    benchmark::RegisterBenchmark("Bgra2160pToNv12_1080p/libyuv_ARGBScale_ARGBToNV12",
                                 peerScaleThenNv12);
    benchmark::RegisterBenchmark("Nv12ToBgra_1080p/libyuv_NV12ToARGB", peerNv12ToArgb);
    // Only the AVX2 and SSE2 rows are paired with libyuv for ratios; the scalar rows appear in the
    // table alone.
    const int result = runWithRatios(
        argc, argv,
        {{"BgraToNv12_1080p/ours_avx2", "BgraToNv12_1080p/libyuv_ARGBToNV12"},
         {"BgraToNv12_1080p/ours_sse2", "BgraToNv12_1080p/libyuv_ARGBToNV12"},
         {"Nv12ToBgra_1080p/ours_avx2", "Nv12ToBgra_1080p/libyuv_NV12ToARGB"},
         {"Nv12ToBgra_1080p/ours_sse2", "Nv12ToBgra_1080p/libyuv_NV12ToARGB"},
         {"Bgra2160pToNv12_1080p/ours_avx2", "Bgra2160pToNv12_1080p/libyuv_ARGBScale_ARGBToNV12"},
         {"Bgra2160pToNv12_1080p/ours_sse2", "Bgra2160pToNv12_1080p/libyuv_ARGBScale_ARGBToNV12"}});
    // Runs after the benchmark table, at bestSimdLevel only rather than at each level in turn.
    printPairedRatios();
    return result;
}
