// The H.264 decoder on FFmpeg's native decoder, with low delay (no picture is
// held back for reordering) and slice threads (frame threads would add a
// picture of delay).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "media/colour_conversion.h"
#include "media/colour_conversion_internal.h"
#include "media/ffmpeg_util.h"
#include "media/h264_decoder.h"

namespace tarvolin::remote {
namespace {

constexpr int kMaxPadding = 32;
constexpr int kMaxStride = 8192;

// One decoded picture's conversion to BGRA, split into bands of rows that
// the decoder's own slice threads convert side by side once the picture is
// done (they are idle then): the conversion costs a fifth of the decoding,
// and on one thread it would be added to every picture's latency.
struct ConversionBands {
    PlaneView luma;
    PlaneView cb;  // or the interleaved chroma plane of NV12
    PlaneView cr;  // unused for NV12
    bool nv12 = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bands = 1;
    std::uint8_t* out = nullptr;
    std::size_t stride = 0;
    detail::SimdLevel level = detail::SimdLevel::Scalar;
};

int convertBand(AVCodecContext* /*context*/, void* arg, int band, int /*thread*/) {
    const auto& c = *static_cast<const ConversionBands*>(arg);
    // Whole row pairs per band, spread evenly.
    const std::uint32_t pairs = c.height / 2;
    const auto b = static_cast<std::uint32_t>(band);
    const std::uint32_t first = 2 * static_cast<std::uint32_t>(std::uint64_t{pairs} * b / c.bands);
    const std::uint32_t end =
        2 * static_cast<std::uint32_t>(std::uint64_t{pairs} * (b + 1) / c.bands);
    if (c.nv12) {
        detail::convertNv12PlaneRows(c.luma, c.cb, c.width, first, end, c.out, c.stride, c.level);
    } else {
        detail::convertYuv420pRows(c.luma, c.cb, c.cr, c.width, first, end, c.out, c.stride,
                                   c.level);
    }
    return 0;
}

class FfmpegDecoder final : public H264Decoder {
  public:
    FfmpegDecoder(const EncodeFormat& format, MonotonicClock& clock)
        : format_(format), clock_(clock) {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) {
            checkCodecResult(AVERROR_DECODER_NOT_FOUND, "Activate H.264 decoder");
        }
        context_.reset(avcodec_alloc_context3(codec));
        if (!context_) {
            checkCodecResult(AVERROR(ENOMEM), "Activate H.264 decoder");
        }
        AVCodecContext* c = context_.get();
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c->thread_type = FF_THREAD_SLICE;
        c->thread_count = 0;  // as many as the processor has
        c->width = format.width;
        c->height = format.height;
        checkCodecResult(avcodec_open2(c, codec, nullptr), "Open H.264 decoder");
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!frame_ || !packet_) {
            checkCodecResult(AVERROR(ENOMEM), "Allocate codec input");
        }
    }

    bool submitAccessUnit(const AccessUnit& unit) override {
        const std::span<const std::uint8_t> bytes(unit.bytes);
        if (bytes.size() <= 4 || bytes.size() > kMaxAccessUnitBytes ||
            !startsWithStartCode(bytes) ||
            (needsParameterSets_ && !containsSequenceParameterSet(bytes))) {
            throw std::runtime_error("Invalid H.264 access unit");
        }
        if (unit.timestamp > kMaxTimestampMicroseconds) {
            throw std::runtime_error("Video timestamp out of range");
        }
        AVPacket* p = packet_.get();
        const ffmpeg::PacketUnref releasePacket(p);
        checkCodecResult(av_new_packet(p, static_cast<int>(bytes.size())), "Allocate codec input");
        std::memcpy(p->data, bytes.data(), bytes.size());
        p->pts = unit.timestamp;
        const int result = avcodec_send_packet(context_.get(), p);
        if (result == AVERROR(EAGAIN)) {
            return false;
        }
        checkCodecResult(result, "Decode H.264 access unit");
        needsParameterSets_ = false;
        return true;
    }

    std::optional<FramePtr> receiveFrame() override {
        AVFrame* f = frame_.get();
        const int result = avcodec_receive_frame(context_.get(), f);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return std::nullopt;
        }
        checkCodecResult(result, "Receive decoded NV12 sample");
        const ffmpeg::FrameUnref releaseFrame(f);
        const std::int64_t timestamp =
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch())
                .count();
        const int w = f->width;
        const int h = f->height;
        if (w < format_.width || w > format_.width + kMaxPadding || h < format_.height ||
            h > format_.height + kMaxPadding) {
            throw std::runtime_error("Decoder dimensions do not match the negotiated format");
        }
        auto strideOk = [](int stride, int least) {
            return stride >= least && stride <= kMaxStride;
        };
        ConversionBands bands;
        switch (f->format) {
            case AV_PIX_FMT_YUV420P:
            case AV_PIX_FMT_YUVJ420P:
                if (!strideOk(f->linesize[0], w) || !strideOk(f->linesize[1], (w + 1) / 2) ||
                    !strideOk(f->linesize[2], (w + 1) / 2)) {
                    throw std::runtime_error("Decoder stride outside supported bounds");
                }
                bands.cr = {f->data[2], static_cast<std::size_t>(f->linesize[2])};
                break;
            case AV_PIX_FMT_NV12:
                if (!strideOk(f->linesize[0], w) || !strideOk(f->linesize[1], w)) {
                    throw std::runtime_error("Decoder stride outside supported bounds");
                }
                bands.nv12 = true;
                break;
            default:
                throw std::runtime_error("No NV12 decoder output available");
        }
        bands.luma = {f->data[0], static_cast<std::size_t>(f->linesize[0])};
        bands.cb = {f->data[1], static_cast<std::size_t>(f->linesize[1])};
        // Cropped to the announced size: the top-left W × H.
        bands.width = format_.width;
        bands.height = format_.height;
        auto frame = pool_.acquire(format_.width, format_.height, 0, timestamp, false);
        bands.out = frame->mutablePixels();
        bands.stride = frame->stride();
        bands.level = detail::bestSimdLevel();
        // One band per thread: smaller bands measured no faster on a busy
        // machine, where each extra hand-over can wait for a core.
        bands.bands = static_cast<std::uint32_t>(std::min<int>(
            std::max(context_->thread_count, 1), static_cast<int>(format_.height / 2)));
        context_->execute2(context_.get(), convertBand, &bands, nullptr,
                           static_cast<int>(bands.bands));
        return frame;
    }

    const EncodeFormat& format() const noexcept override { return format_; }

  private:
    EncodeFormat format_;
    MonotonicClock& clock_;
    ffmpeg::CodecContext context_;
    ffmpeg::FramePtr frame_;
    ffmpeg::PacketPtr packet_;
    FramePool pool_{3};
    bool needsParameterSets_ = true;
};

}  // namespace

std::unique_ptr<H264Decoder> createDecoder(const EncodeFormat& format, MonotonicClock& clock) {
    if (!isValidEncodeFormat(format)) {
        throw std::invalid_argument("Decoder format is out of bounds");
    }
    ffmpeg::limitLibraryLogToErrors();
    return std::make_unique<FfmpegDecoder>(format, clock);
}

}  // namespace tarvolin::remote
