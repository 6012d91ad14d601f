// The H.264 encoder and decoder against raw libavcodec with the same settings,
// in one run, on 1080p desktop-like content (a scrolling text window and a
// moving block):
//  - H264Encoder per frame, BGRA in (our conversion included), against libx264
//    through libavcodec fed the same pictures already in NV12; the encoder's
//    99th-percentile time per frame is reported as a counter;
//  - H264Decoder per frame, BGRA out, against libavcodec decoding to YUV;
//  - the x264 presets the encoder could use: time per frame, its 99th
//    percentile and the luma PSNR at the same constant bit rate.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "media/colour_conversion.h"
#include "media/h264_decoder.h"
#include "media/h264_encoder.h"
#include "media_bench_ratio.h"
#include "tarvolin_media_synthetic.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace tarvolin::remote::bench {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
// Both our encoder and the libx264 context get this rate, so their outputs compete at 4 Mbit/s.
constexpr std::uint32_t kBitRate = 4'000'000;
// Two seconds of pictures at 30 fps; every benchmark cycles through them with i = (i + 1) %
// kPictures.
constexpr int kPictures = 60;
// 1920 × 1080 luma bytes plus half as many for interleaved chroma: 3,110,400.
constexpr std::size_t kNv12Bytes = std::size_t{kWidth} * kHeight * 3 / 2;

// Three parallel vectors indexed by picture number: entry i of each holds the same picture as
// BGRA, as NV12, and as the access unit our encoder made from it.
struct Content {
    std::vector<FramePtr> bgra;
    std::vector<std::vector<std::uint8_t>> nv12;
    std::vector<AccessUnit> units;  // encoded by H264Encoder
};

// Built once, on the first call, by a function-local static. The NV12 copies come from
// convertBgraToNv12, so libx264 is fed exactly the pixels our conversion produces.
const Content& content() {
    static const Content c = [] {
        Content made;
        SyntheticDesktop desktop(kWidth, kHeight);
        FramePool pool(kPictures);
        for (int i = 0; i < kPictures; ++i) {
            made.bgra.push_back(desktop.next(pool, i));
            made.nv12.emplace_back(kNv12Bytes);
            convertBgraToNv12(*made.bgra.back(), kWidth, kHeight, made.nv12.back());
        }
        auto encoder = createEncoder({kWidth, kHeight, kFps}, kBitRate, false);
        for (int i = 0; i < kPictures; ++i) {
            // Timestamps step by 33,333 µs, one frame at 30 fps in the microsecond time base used
            // throughout. Each picture's unit is taken right after that picture is submitted.
            encoder->submitFrame(*made.bgra[i], i * 33'333);
            made.units.push_back(*encoder->receiveAccessUnit());
        }
        return made;
    }();
    return c;
}

// Takes the samples by value because it sorts them. The index is min(n − 1, ⌊0.99 n⌋): 50 samples
// give index 49 (the largest), and 1000 give index 990. An empty list yields 0.
double percentile99(std::vector<double> ms) {
    if (ms.empty()) {
        return 0;
    }
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(ms.size() * 0.99))];
}

// CPU time of the whole process (all of the encoder's threads).
double processCpuMilliseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Seconds × 1000 plus microseconds / 1000: 2 s and 500,000 µs give 2500 ms.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// libx264 through libavcodec with the settings H264Encoder uses.
AVCodecContext* openPeerEncoder(const char* preset) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = kWidth;
    c->height = kHeight;
    // A microsecond time base, matching pts values that step by 33,333 per frame.
    c->time_base = {1, 1'000'000};
    c->framerate = {kFps, 1};
    // With the GOP and the minimum key interval both at 30, there is one key frame per second.
    c->gop_size = kFps;
    c->keyint_min = kFps;
    // With no B-frames, each frame sent can yield its packet without reordering delay.
    c->max_b_frames = 0;
    c->bit_rate = kBitRate;
    // Equal maximum and minimum rate with a one-second buffer, together with nal-hrd=cbr, hold the
    // stream to a constant 4 Mbit/s.
    c->rc_max_rate = kBitRate;
    c->rc_min_rate = kBitRate;
    c->rc_buffer_size = kBitRate;
    c->profile = FF_PROFILE_H264_MAIN;
    // Tags the NV12 input as limited range with the SMPTE 170M (BT.601) matrix.
    c->color_range = AVCOL_RANGE_MPEG;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->pix_fmt = AV_PIX_FMT_NV12;
    av_opt_set(c->priv_data, "preset", preset, 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", "main", 0);
    av_opt_set(c->priv_data, "x264-params", "scenecut=0:nal-hrd=cbr:force-cfr=1", 0);
    // On failure, avcodec_free_context frees the context and sets c to null, so null is returned.
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
    }
    return c;
}

// Encodes picture i (already NV12) through the raw context; the packet size.
int peerEncode(AVCodecContext* c, AVFrame* frame, AVPacket* packet, int i, std::int64_t pts) {
    const Content& cc = content();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = kWidth;
    frame->height = kHeight;
    // The frame borrows the cached NV12 buffer without copying it; the const_cast is needed
    // because AVFrame holds non-const plane pointers.
    frame->data[0] = const_cast<std::uint8_t*>(cc.nv12[i].data());
    // Chroma follows the luma plane directly, and both strides are 1920 because each chroma row
    // holds 960 U/V pairs.
    frame->data[1] = frame->data[0] + kWidth * kHeight;
    frame->linesize[0] = kWidth;
    frame->linesize[1] = kWidth;
    frame->pts = pts;
    avcodec_send_frame(c, frame);
    int size = 0;
    // At most one packet is collected per call; 0 is returned when the encoder has none ready.
    if (avcodec_receive_packet(c, packet) == 0) {
        size = packet->size;
        av_packet_unref(packet);
    }
    return size;
}

// Times one submit plus receive per iteration on the wall clock, with BGRA in, so the NV12
// conversion counts toward our time but not the peer's.
void oursEncode(benchmark::State& state) {
    const Content& c = content();
    auto encoder = createEncoder({kWidth, kHeight, kFps}, kBitRate, false);
    std::vector<double> times;
    std::int64_t t = 0;
    int i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        encoder->submitFrame(*c.bgra[i], t);
        auto unit = encoder->receiveAccessUnit();
        times.push_back(millisecondsSince(start));
        benchmark::DoNotOptimize(unit);
        // t keeps growing across the wrap from picture 59 back to 0, so timestamps stay strictly
        // increasing.
        t += 33'333;
        i = (i + 1) % kPictures;
    }
    // The 99th percentile of this run's per-frame wall times, reported next to the library's mean.
    state.counters["p99_ms"] = percentile99(times);
}

void peerEncodeBench(benchmark::State& state) {
    AVCodecContext* c = openPeerEncoder(kX264Preset);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    std::vector<double> times;
    std::int64_t t = 0;
    int i = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        // The per-frame span covers setting the frame fields, one send and at most one receive.
        benchmark::DoNotOptimize(peerEncode(c, frame, packet, i, t));
        times.push_back(millisecondsSince(start));
        t += 33'333;
        i = (i + 1) % kPictures;
    }
    state.counters["p99_ms"] = percentile99(times);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
}

// Times the conversion alone, to show how much of the BGRA encoder row it accounts for.
void oursConvert(benchmark::State& state) {
    const Content& c = content();
    std::vector<std::uint8_t> nv12(kNv12Bytes);
    int i = 0;
    for (auto _ : state) {
        convertBgraToNv12(*c.bgra[i], kWidth, kHeight, nv12);
        benchmark::DoNotOptimize(nv12.data());
        i = (i + 1) % kPictures;
    }
}

void oursDecode(benchmark::State& state) {
    const Content& c = content();
    auto decoder = createDecoder({kWidth, kHeight, kFps});
    int i = 0;
    for (auto _ : state) {
        // Our access units are fed in order and repeat after the 60th.
        decoder->submitAccessUnit(c.units[i]);
        auto picture = decoder->receiveFrame();
        benchmark::DoNotOptimize(picture);
        i = (i + 1) % kPictures;
    }
}

void peerDecode(benchmark::State& state) {
    const Content& c = content();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Low delay and slice threads, with thread_count 0 letting libavcodec choose the count, avoid
    // frame-thread buffering, so a picture can come out for each packet.
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_type = FF_THREAD_SLICE;
    ctx->thread_count = 0;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int i = 0;
    for (auto _ : state) {
        // Copies the unit into a fresh packet each iteration; the copy is part of the timed work.
        av_new_packet(packet, static_cast<int>(c.units[i].bytes.size()));
        std::copy(c.units[i].bytes.begin(), c.units[i].bytes.end(), packet->data);
        avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        // A frame is taken only when one is ready, and it stays in libavcodec's YUV layout with no
        // conversion to BGRA.
        if (avcodec_receive_frame(ctx, frame) == 0) {
            benchmark::DoNotOptimize(frame->data[0]);
            av_frame_unref(frame);
        }
        i = (i + 1) % kPictures;
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}

// One preset: time per frame, its 99th percentile and the luma PSNR of the
// decoded pictures against their NV12 source.
void presetBench(benchmark::State& state, const char* preset) {
    // Runs once (see main); the iteration builds a fresh encoder for the preset and a decoder for
    // the quality check.
    const Content& c = content();
    for (auto _ : state) {
        AVCodecContext* enc = openPeerEncoder(preset);
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* dec = avcodec_alloc_context3(codec);
        dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
        avcodec_open2(dec, codec, nullptr);
        AVFrame* in = av_frame_alloc();
        AVFrame* out = av_frame_alloc();
        AVPacket* packet = av_packet_alloc();
        std::vector<double> times;
        double squared = 0;
        std::uint64_t samples = 0;
        std::uint64_t bytes = 0;
        double encodeCpu = 0;
        // Two passes over the 60 pictures give 120 frames, and pts keep rising across passes as
        // (round × 60 + i) × 33,333.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < kPictures; ++i) {
                in->format = AV_PIX_FMT_NV12;
                in->width = kWidth;
                in->height = kHeight;
                in->data[0] = const_cast<std::uint8_t*>(c.nv12[i].data());
                in->data[1] = in->data[0] + kWidth * kHeight;
                in->linesize[0] = in->linesize[1] = kWidth;
                in->pts = (round * kPictures + i) * 33'333;
                const auto start = std::chrono::steady_clock::now();
                // Process CPU time, so every libx264 thread counts, not only the calling one.
                const double cpuStart = processCpuMilliseconds();
                avcodec_send_frame(enc, in);
                const int got = avcodec_receive_packet(enc, packet);
                // Wall time of the send plus receive only; the decoding and PSNR work below is
                // outside it.
                times.push_back(millisecondsSince(start));
                encodeCpu += processCpuMilliseconds() - cpuStart;
                // A frame without a packet still adds a time sample but contributes no bytes and
                // no PSNR samples.
                if (got != 0) {
                    continue;
                }
                bytes += static_cast<std::uint64_t>(packet->size);
                avcodec_send_packet(dec, packet);
                av_packet_unref(packet);
                // The decoded picture is compared with source i, which relies on the decoder
                // returning the picture of the packet just sent; a frame that is not ready is left
                // out.
                if (avcodec_receive_frame(dec, out) == 0) {
                    // Samples every third row and column: 360 × 640 = 230,400 luma samples per
                    // picture. Decoded rows are addressed by linesize, source rows by the width
                    // 1920.
                    for (int y = 0; y < kHeight; y += 3) {
                        for (int x = 0; x < kWidth; x += 3) {
                            const int d = out->data[0][y * out->linesize[0] + x] -
                                          c.nv12[i][static_cast<std::size_t>(y) * kWidth + x];
                            squared += d * d;
                            ++samples;
                        }
                    }
                    av_frame_unref(out);
                }
            }
        }
        // max(samples, 1) avoids dividing by zero when nothing was decoded.
        const double mse = squared / static_cast<double>(std::max<std::uint64_t>(samples, 1));
        // Computed as 10 log10(255² / MSE): an MSE of 6.5 gives about 40.0 dB, and identical
        // pictures (MSE 0) are reported as 99.
        state.counters["luma_psnr_db"] = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
        state.counters["p99_ms"] = percentile99(times);
        double total = 0;
        for (double t : times) {
            total += t;
        }
        // Both the mean and the CPU per frame divide by all 120 samples, including frames that
        // produced no packet.
        state.counters["mean_ms"] = total / static_cast<double>(times.size());
        state.counters["cpu_ms_per_frame"] = encodeCpu / static_cast<double>(times.size());
        // Bits over the 4 s that 120 frames at 30 fps stand for: 2,000,000 bytes is 16,000,000
        // bits, and over 4 s that gives 4000 kbit/s, the target rate.
        state.counters["kbit_per_s"] =
            static_cast<double>(bytes) * 8 / (2.0 * kPictures / kFps) / 1000;
        av_packet_free(&packet);
        av_frame_free(&out);
        av_frame_free(&in);
        avcodec_free_context(&dec);
        avcodec_free_context(&enc);
    }
}

// Encoder and decoder rows again, ours and the peer in alternating rounds of
// the same pictures, wall time (both use threads).
void printPairedRatios() {
    const Content& c = content();
    std::printf("\nAlternating rounds (fastest round, wall time):\n");
    {
        auto encoder = createEncoder({kWidth, kHeight, kFps}, kBitRate, false);
        AVCodecContext* peer = openPeerEncoder(kX264Preset);
        AVFrame* frame = av_frame_alloc();
        AVPacket* packet = av_packet_alloc();
        // Separate picture indices and timestamps for each side, so each encoder gets its own
        // ordered sequence however measurePaired interleaves the rounds.
        int i = 0, j = 0;
        std::int64_t t = 0, u = 0;
        printPaired("Encode 1080p: H264Encoder (BGRA) vs libx264 (NV12)",
                    measurePaired(
                        [&] {
                            encoder->submitFrame(*c.bgra[i], t);
                            benchmark::DoNotOptimize(encoder->receiveAccessUnit());
                            i = (i + 1) % kPictures;
                            t += 33'333;
                        },
                        [&] {
                            benchmark::DoNotOptimize(peerEncode(peer, frame, packet, j, u));
                            j = (j + 1) % kPictures;
                            u += 33'333;
                        },
                        Clock::Wall, 30, 6));
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&peer);
    }
    {
        std::vector<std::uint8_t> nv12(kNv12Bytes);
        int i = 0;
        // The second lambda is empty: only oursMs, the conversion's thread CPU time, is used, and
        // it is printed under the encode row.
        const PairedResult conversion = measurePaired(
            [&] {
                convertBgraToNv12(*c.bgra[i], kWidth, kHeight, nv12);
                i = (i + 1) % kPictures;
            },
            [] {}, Clock::ThreadCpu, 20, 5);
        std::printf("  %-44s ours %8.3f ms\n", "  of which convertBgraToNv12", conversion.oursMs);
    }
    {
        auto decoder = createDecoder({kWidth, kHeight, kFps});
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* peer = avcodec_alloc_context3(codec);
        peer->flags |= AV_CODEC_FLAG_LOW_DELAY;
        peer->thread_type = FF_THREAD_SLICE;
        peer->thread_count = 0;
        avcodec_open2(peer, codec, nullptr);
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        // Separate indices, so each decoder receives its units in order from the first.
        int i = 0, j = 0;
        printPaired("Decode 1080p: H264Decoder (BGRA) vs libavcodec (YUV)",
                    measurePaired(
                        [&] {
                            decoder->submitAccessUnit(c.units[i]);
                            benchmark::DoNotOptimize(decoder->receiveFrame());
                            i = (i + 1) % kPictures;
                        },
                        [&] {
                            av_new_packet(packet, static_cast<int>(c.units[j].bytes.size()));
                            std::copy(c.units[j].bytes.begin(), c.units[j].bytes.end(),
                                      packet->data);
                            avcodec_send_packet(peer, packet);
                            av_packet_unref(packet);
                            if (avcodec_receive_frame(peer, frame) == 0) {
                                av_frame_unref(frame);
                            }
                            j = (j + 1) % kPictures;
                        },
                        Clock::Wall, 30, 6));
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&peer);
    }
}

}  // namespace
}  // namespace tarvolin::remote::bench

int main(int argc, char** argv) {
    using namespace tarvolin::remote::bench;
    // Only errors from libavcodec and libx264 are logged, so their messages do not break up the
    // table.
    av_log_set_level(AV_LOG_ERROR);
    content();  // prepared before anything is timed
    // Encoder rows run for at least 3 s of wall time; at 30 ms or less per frame, that passes
    // through the 60-picture cycle more than once.
    benchmark::RegisterBenchmark("Encode1080p/ours_H264Encoder_bgra", oursEncode)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Encode1080p/peer_libavcodec_libx264_nv12", peerEncodeBench)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(3)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Encode1080p/ours_convertBgraToNv12", oursConvert)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Decode1080p/ours_H264Decoder_bgra", oursDecode)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark("Decode1080p/peer_libavcodec_yuv", peerDecode)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2)
        ->UseRealTime();
    // Each preset runs a single iteration of 120 frames; its counters, not the time per iteration,
    // carry the results.
    for (const char* preset : {"ultrafast", "superfast", "veryfast", "faster"}) {
        benchmark::RegisterBenchmark((std::string("X264Preset/") + preset).c_str(), presetBench,
                                     preset)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    // Ratios pair only the encoder and decoder rows; the conversion and preset rows stand alone.
    const int result = runWithRatios(
        argc, argv,
        {{"Encode1080p/ours_H264Encoder_bgra", "Encode1080p/peer_libavcodec_libx264_nv12"},
         {"Decode1080p/ours_H264Decoder_bgra", "Decode1080p/peer_libavcodec_yuv"}});
    printPairedRatios();
    return result;
}
