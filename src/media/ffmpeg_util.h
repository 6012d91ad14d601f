// Owners for FFmpeg objects used by the codec wrappers. One thread at a time.
#pragma once

#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

namespace tarvolin::remote::ffmpeg {

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct BufferDeleter {
    void operator()(AVBufferRef* b) const noexcept { av_buffer_unref(&b); }
};

using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferDeleter>;

// Keeps the library's informational lines (x264's statistics at the end of
// every stream, for instance) off standard error, where only our own
// diagnostic lines belong; the library's errors still show. Called before the
// first codec is made; once per process.
inline void limitLibraryLogToErrors() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

// Unreferences a frame or packet when the scope ends.
class FrameUnref final {
  public:
    explicit FrameUnref(AVFrame* f) noexcept : f_(f) {}
    ~FrameUnref() { av_frame_unref(f_); }
    FrameUnref(const FrameUnref&) = delete;
    FrameUnref& operator=(const FrameUnref&) = delete;

  private:
    AVFrame* f_;
};
class PacketUnref final {
  public:
    explicit PacketUnref(AVPacket* p) noexcept : p_(p) {}
    ~PacketUnref() { av_packet_unref(p_); }
    PacketUnref(const PacketUnref&) = delete;
    PacketUnref& operator=(const PacketUnref&) = delete;

  private:
    AVPacket* p_;
};

}  // namespace tarvolin::remote::ffmpeg
