// The H.264 decoder on FFmpeg's native decoder, with low delay (no picture is
// held back for reordering) and slice threads (frame threads would add a
// picture of delay).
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

// NV12 in two planes (as hardware-backed decoders give it).
std::shared_ptr<Frame> nv12PlanesToBgra(const AVFrame& f, std::uint32_t width, std::uint32_t height,
                                        std::int64_t timestamp, FramePool& pool) {
    auto frame = pool.acquire(width, height, 0, timestamp, false);
    const auto& kernels = detail::rowKernels(detail::bestSimdLevel());
    std::uint8_t* out = frame->mutablePixels();
    const std::size_t stride = frame->stride();
    const std::size_t lumaPitch = static_cast<std::size_t>(f.linesize[0]);
    const std::size_t chromaPitch = static_cast<std::size_t>(f.linesize[1]);
    for (std::uint32_t y = 0; y < height; y += 2) {
        kernels.decodeNv12Rows(f.data[0] + y * lumaPitch, f.data[0] + (y + 1) * lumaPitch,
                               f.data[1] + (y / 2) * chromaPitch, width, out + y * stride,
                               out + (y + 1) * stride);
    }
    return frame;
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
        switch (f->format) {
            case AV_PIX_FMT_YUV420P:
            case AV_PIX_FMT_YUVJ420P:
                if (!strideOk(f->linesize[0], w) || !strideOk(f->linesize[1], (w + 1) / 2) ||
                    !strideOk(f->linesize[2], (w + 1) / 2)) {
                    throw std::runtime_error("Decoder stride outside supported bounds");
                }
                // Cropped to the announced size: the top-left W × H.
                return convertYuv420pToBgra({f->data[0], static_cast<std::size_t>(f->linesize[0])},
                                            {f->data[1], static_cast<std::size_t>(f->linesize[1])},
                                            {f->data[2], static_cast<std::size_t>(f->linesize[2])},
                                            format_.width, format_.height, timestamp, pool_);
            case AV_PIX_FMT_NV12:
                if (!strideOk(f->linesize[0], w) || !strideOk(f->linesize[1], w)) {
                    throw std::runtime_error("Decoder stride outside supported bounds");
                }
                return nv12PlanesToBgra(*f, format_.width, format_.height, timestamp, pool_);
            default:
                throw std::runtime_error("No NV12 decoder output available");
        }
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
