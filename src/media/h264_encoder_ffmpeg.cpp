// The H.264 encoder on FFmpeg's libavcodec: hardware encoders first, each
// needing its device (a machine without one simply has none to offer), then
// libx264.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/debug_log.h"
#include "base/quality_profile.h"
#include "media/colour_conversion.h"
#include "media/ffmpeg_util.h"
#include "media/h264_encoder.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace tarvolin::remote {
namespace {

// Counts pictures accepted by avcodec_send_frame whose access unit has not yet been received:
// submitFrame refuses once the count reaches this value, and each packet taken in
// receiveAccessUnit lowers it again.
constexpr int kMaxInFlight = 2;
// Upper bound on the out-of-band parameter sets that receiveAccessUnit prepends to the first
// access unit; larger extradata is rejected.
constexpr int kMaxParameterSetBytes = 4096;

// The encoder name is looked up with avcodec_find_encoder_by_name and the device type is passed to
// av_hwdevice_ctx_create in enumerateHardwareEncoders.
struct HardwareCandidate {
    const char* encoder;
    AVHWDeviceType device;
    // VAAPI takes pictures only in its own surfaces; the others take NV12.
    bool uploadsFrames;
};
// The array order is the order of preference: createEncoder returns the first entry whose encoder
// opens.
constexpr HardwareCandidate kHardwareCandidates[] = {
    {"h264_vaapi", AV_HWDEVICE_TYPE_VAAPI, true},
    {"h264_nvenc", AV_HWDEVICE_TYPE_CUDA, false},
    {"h264_qsv", AV_HWDEVICE_TYPE_QSV, false},
};

// Quiets FFmpeg's own logging while probing for devices that are usually
// absent; the probe's outcome is ours to report.
class QuietLibraryLog final {
  public:
    // The previous level is restored when the object leaves scope, including by an exception;
    // copying is deleted because a copy would restore the level a second time.
    QuietLibraryLog() : level_(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
    ~QuietLibraryLog() { av_log_set_level(level_); }
    QuietLibraryLog(const QuietLibraryLog&) = delete;
    QuietLibraryLog& operator=(const QuietLibraryLog&) = delete;

  private:
    int level_;
};

// The option is set on the encoder's private data, so only that encoder's own options apply; a
// failure, such as a name the encoder lacks, surfaces through checkCodecResult with the given step
// text.
void setOption(AVCodecContext* c, const char* name, const char* value, const char* step) {
    checkCodecResult(av_opt_set(c->priv_data, name, value, 0), step);
}

class FfmpegEncoder final : public H264Encoder {
  public:
    // A null device selects software mode. With uploadsFrames the device only seeds the frames
    // context; otherwise the context takes its own reference through hw_device_ctx, and the device
    // handed in is released when the constructor ends.
    FfmpegEncoder(const EncodeFormat& format, std::uint32_t bitRate, const AVCodec* codec,
                  ffmpeg::BufferPtr device, bool uploadsFrames)
        : format_(format), hardware_(device != nullptr), uploadsFrames_(uploadsFrames) {
        context_.reset(avcodec_alloc_context3(codec));
        if (!context_) {
            checkCodecResult(AVERROR(ENOMEM), "Allocate H.264 encoder");
        }
        AVCodecContext* c = context_.get();
        c->width = format.width;
        c->height = format.height;
        // A microsecond time base lets the timestamps given to submitFrame become pts values
        // unchanged.
        c->time_base = {1, 1'000'000};  // microseconds
        c->framerate = {format.frameRate, 1};
        // One key frame per second of pictures: at 30 frames per second, every 30th picture.
        c->gop_size = format.frameRate;
        c->keyint_min = format.frameRate;
        c->max_b_frames = 0;
        c->bit_rate = bitRate;
        // Equal minimum, maximum and target rates ask for constant bit rate.
        c->rc_max_rate = bitRate;
        c->rc_min_rate = bitRate;
        // One second of data: at 2,000,000 bits per second the buffer holds 2,000,000 bits.
        c->rc_buffer_size = static_cast<int>(bitRate);  // one second
        c->profile = FF_PROFILE_H264_MAIN;
        // These tags must match the BT.601 limited-range output of convertBgraToNv12, or the
        // Viewer would decode with other colour rules.
        c->color_range = AVCOL_RANGE_MPEG;
        c->colorspace = AVCOL_SPC_SMPTE170M;
        c->color_primaries = AVCOL_PRI_SMPTE170M;
        c->color_trc = AVCOL_TRC_SMPTE170M;
        c->pix_fmt = AV_PIX_FMT_NV12;
        if (!hardware_) {
            setOption(c, "preset", kX264Preset, "Set H.264 preset");
            setOption(c, "tune", "zerolatency", "Set low-latency mode");
            setOption(c, "profile", "main", "Set H.264 profile");
            // scenecut=0 stops x264 from inserting key frames on scene changes, so key frames come
            // only at the gop interval.
            setOption(c, "x264-params", "scenecut=0:nal-hrd=cbr:force-cfr=1",
                      "Set H.264 rate control");
        } else {
            const char* name = codec->name;
            // Only VAAPI and NVENC get rate-control options here; QSV relies on the context fields
            // set above.
            if (std::strcmp(name, "h264_vaapi") == 0) {
                setOption(c, "rc_mode", "CBR", "Set H.264 rate control");
            } else if (std::strcmp(name, "h264_nvenc") == 0) {
                setOption(c, "rc", "cbr", "Set H.264 rate control");
                setOption(c, "zerolatency", "1", "Set low-latency mode");
            }
            if (uploadsFrames_) {
                // The VAAPI encoder takes VAAPI surfaces, so a frames context of encode-size NV12
                // surfaces is created, with an initial pool of 4; the context holds its own
                // reference, and the local one is released at scope end.
                c->pix_fmt = AV_PIX_FMT_VAAPI;
                ffmpeg::BufferPtr frames(av_hwframe_ctx_alloc(device.get()));
                if (!frames) {
                    checkCodecResult(AVERROR(ENOMEM), "Allocate hardware frames");
                }
                auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
                fc->format = AV_PIX_FMT_VAAPI;
                fc->sw_format = AV_PIX_FMT_NV12;
                fc->width = format.width;
                fc->height = format.height;
                fc->initial_pool_size = 4;
                checkCodecResult(av_hwframe_ctx_init(frames.get()), "Allocate hardware frames");
                c->hw_frames_ctx = av_buffer_ref(frames.get());
            } else {
                c->hw_device_ctx = av_buffer_ref(device.get());
            }
        }
        // Every field and option above must be set before this call.
        checkCodecResult(avcodec_open2(c, codec, nullptr), "Open H.264 encoder");
        input_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!input_ || !packet_) {
            checkCodecResult(AVERROR(ENOMEM), "Allocate codec input");
        }
    }

    // Flow: check the in-flight limit, validate the BGRA frame, convert it into the NV12 buffer,
    // wrap that in input_, upload it to a surface for VAAPI, and send it.
    bool submitFrame(const Frame& frame, std::int64_t t) override {
        if (inFlight_ >= kMaxInFlight) {
            return false;
        }
        // The frame must match exactly the stride and byte size that checkFrameLayout gives for
        // its width and height.
        const auto layout = checkFrameLayout(frame.width(), frame.height());
        if (!layout || layout->stride != frame.stride() || layout->byteSize != frame.byteSize() ||
            frame.bytes().size() != frame.byteSize()) {
            throw std::runtime_error("Invalid BGRA input frame");
        }
        if (t > kMaxTimestampMicroseconds) {
            throw std::runtime_error("Video timestamp out of range");
        }
        // NV12 is W×H luma bytes plus W×H/2 interleaved chroma bytes: 1280×720 gives 921,600 +
        // 460,800 = 1,382,400.
        const std::size_t pictureBytes = std::size_t{format_.width} * format_.height * 3 / 2;
        // The NV12 buffer is reused unless the encoder still holds it.
        if (!nv12_ || !av_buffer_is_writable(nv12_.get())) {
            // libavcodec readers may read up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the
            // picture.
            nv12_.reset(av_buffer_alloc(pictureBytes + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!nv12_) {
                checkCodecResult(AVERROR(ENOMEM), "Allocate codec input");
            }
        }
        convertBgraToNv12(frame, format_.width, format_.height, {nv12_->data, pictureBytes});

        AVFrame* in = input_.get();
        // input_ loses its references on every exit, throws included, so it can be reused; an
        // encoder that took the frame keeps its own reference to nv12_.
        const ffmpeg::FrameUnref releaseInput(in);
        in->format = AV_PIX_FMT_NV12;
        in->width = format_.width;
        in->height = format_.height;
        in->buf[0] = av_buffer_ref(nv12_.get());
        if (!in->buf[0]) {
            checkCodecResult(AVERROR(ENOMEM), "Allocate codec input");
        }
        in->data[0] = nv12_->data;
        // The interleaved chroma plane starts right after the luma plane, and both planes have a
        // stride of the width.
        in->data[1] = nv12_->data + std::size_t{format_.width} * format_.height;
        in->linesize[0] = format_.width;
        in->linesize[1] = format_.width;
        in->pts = t;
        in->color_range = AVCOL_RANGE_MPEG;
        in->colorspace = AVCOL_SPC_SMPTE170M;

        AVFrame* send = in;
        ffmpeg::FramePtr surface;
        // The NV12 picture is copied into a surface from the frames pool; the surface is the frame
        // actually sent, so it carries the pts itself.
        if (uploadsFrames_) {
            surface.reset(av_frame_alloc());
            if (!surface) {
                checkCodecResult(AVERROR(ENOMEM), "Allocate hardware frames");
            }
            checkCodecResult(av_hwframe_get_buffer(context_->hw_frames_ctx, surface.get(), 0),
                             "Allocate hardware frames");
            checkCodecResult(av_hwframe_transfer_data(surface.get(), in, 0), "Upload NV12 input");
            surface->pts = t;
            send = surface.get();
        }
        const int result = avcodec_send_frame(context_.get(), send);
        // A refused picture is not counted; the caller drains with receiveAccessUnit and then
        // submits again.
        if (result == AVERROR(EAGAIN)) {
            return false;
        }
        checkCodecResult(result, "Submit NV12 input");
        // Counted only after the encoder accepted the picture.
        ++inFlight_;
        return true;
    }

    std::optional<AccessUnit> receiveAccessUnit() override {
        // Without a picture in flight the encoder is not asked at all.
        if (inFlight_ == 0) {
            return std::nullopt;
        }
        AVPacket* p = packet_.get();
        const int result = avcodec_receive_packet(context_.get(), p);
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return std::nullopt;
        }
        checkCodecResult(result, "Receive H.264 access unit");
        const ffmpeg::PacketUnref releasePacket(p);
        // Each received packet counts as one picture finished.
        --inFlight_;
        if (p->pts < 0) {  // also AV_NOPTS_VALUE
            throw std::runtime_error("Encoder returned a negative timestamp");
        }
        const std::span<const std::uint8_t> data(p->data, static_cast<std::size_t>(p->size));
        // Every unit must start with a start code, since the decoder rejects units that do not.
        if (data.size() < 5 || data.size() > kMaxAccessUnitBytes || !startsWithStartCode(data)) {
            throw std::runtime_error("Encoder access unit exceeds bounds or is not Annex B");
        }
        AccessUnit unit;
        unit.timestamp = p->pts;
        // Only the first unit returned is checked; without an SPS in band, the extradata is put in
        // front so the Viewer's first unit carries one, as the decoder requires.
        if (needsParameterSets_ && !containsSequenceParameterSet(data)) {
            // The encoder keeps its parameter sets out of band.
            const int size = context_->extradata_size;
            // The sum check keeps the combined unit within kMaxAccessUnitBytes.
            if (size < 1 || size > kMaxParameterSetBytes ||
                static_cast<std::size_t>(size) + data.size() > kMaxAccessUnitBytes) {
                throw std::runtime_error("H.264 parameter sets exceed bounds");
            }
            const std::span<const std::uint8_t> sets(context_->extradata,
                                                     static_cast<std::size_t>(size));
            if (sets.size() <= 4 || !startsWithStartCode(sets) ||
                !containsSequenceParameterSet(sets)) {
                throw std::runtime_error("Invalid H.264 SPS/PPS");
            }
            unit.bytes.reserve(sets.size() + data.size());
            unit.bytes.assign(sets.begin(), sets.end());
        }
        unit.bytes.insert(unit.bytes.end(), data.begin(), data.end());
        // Cleared after the first unit is returned, so later units pass through unchanged.
        needsParameterSets_ = false;
        return unit;
    }

    bool isHardware() const noexcept override { return hardware_; }
    const EncodeFormat& format() const noexcept override { return format_; }

  private:
    EncodeFormat format_;
    bool hardware_;
    bool uploadsFrames_;
    ffmpeg::CodecContext context_;
    ffmpeg::FramePtr input_;
    ffmpeg::PacketPtr packet_;
    ffmpeg::BufferPtr nv12_;
    // Raised in submitFrame, lowered in receiveAccessUnit; it never goes below 0 because receiving
    // stops at 0.
    int inFlight_ = 0;
    bool needsParameterSets_ = true;
};

// The hardware encoders whose device this machine has, in order; the
// equivalent of enumerating the installed hardware encoders.
struct AvailableHardware {
    // The device context owns the created device and is moved into the encoder that uses it.
    const HardwareCandidate* candidate;
    const AVCodec* codec;
    ffmpeg::BufferPtr device;
};

// A candidate is skipped when FFmpeg lacks its encoder or its device cannot be created; the rest
// keep the table order.
std::vector<AvailableHardware> enumerateHardwareEncoders() {
    std::vector<AvailableHardware> found;
    const QuietLibraryLog quiet;
    for (const HardwareCandidate& candidate : kHardwareCandidates) {
        const AVCodec* codec = avcodec_find_encoder_by_name(candidate.encoder);
        if (!codec) {
            continue;
        }
        AVBufferRef* device = nullptr;
        // No device string and no options: FFmpeg opens its default device of that type.
        if (av_hwdevice_ctx_create(&device, candidate.device, nullptr, nullptr, 0) < 0) {
            continue;
        }
        found.push_back({&candidate, codec, ffmpeg::BufferPtr(device)});
    }
    return found;
}

}  // namespace

// Checks the bounds, then tries each available hardware encoder in order and returns the first
// that constructs; each failure is logged and the next is tried, and libx264 comes last, with its
// own failure propagating to the caller.
std::unique_ptr<H264Encoder> createEncoder(const EncodeFormat& format, std::uint32_t bitRate,
                                           bool allowHardware) {
    if (!isValidEncodeFormat(format) || bitRate < kMinProfileBitRate ||
        bitRate > kMaxProfileBitRate) {
        throw std::invalid_argument("Encoder profile is out of bounds");
    }
    ffmpeg::limitLibraryLogToErrors();
    if (allowHardware) {
        std::vector<AvailableHardware> hardware;
        try {
            // A failed enumeration leaves the list empty, so control falls through to libx264.
            hardware = enumerateHardwareEncoders();
        } catch (const std::exception&) {
            debugWrite("Tarvolin.Remote: hardware encoder enumeration failed; using software.\n");
        }
        for (AvailableHardware& h : hardware) {
            try {
                const QuietLibraryLog quiet;
                // The device is moved into the encoder; if construction throws, the device is
                // released with the failed attempt.
                return std::make_unique<FfmpegEncoder>(
                    format, bitRate, h.codec, std::move(h.device), h.candidate->uploadsFrames);
            } catch (const std::exception&) {
                debugWrite("Tarvolin.Remote: hardware encoder initialization failed.\n");
            }
        }
    }
    const AVCodec* software = avcodec_find_encoder_by_name("libx264");
    if (!software) {
        checkCodecResult(AVERROR_ENCODER_NOT_FOUND, "Activate libx264 H.264 encoder");
    }
    // A null device makes the encoder run in software mode with libx264's own options.
    return std::make_unique<FfmpegEncoder>(format, bitRate, software, nullptr, false);
}

}  // namespace tarvolin::remote
