// H.264 encoder for the Host's media thread: takes BGRA frames, converts them
// to NV12 at the encode size with our own conversion, and returns Annex B
// access units, the first one always carrying the sequence parameter set.
//
// A hardware encoder is used when one can be opened (VAAPI, NVENC, Quick
// Sync, in that order), otherwise libx264 in software: Main profile, no
// B-frames, one key frame every frame-rate pictures, constant bit rate, low
// latency, BT.601 limited range signalled in the stream. At most 2 pictures
// are in flight.
//
// Single-threaded: created, used and destroyed on one thread. Errors are
// std::runtime_error with a fixed text, or "step (0x…)" with the library's
// code; the encoder must then be discarded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "media/frame.h"
#include "media/h264_codec.h"

namespace tarvolin::remote {

class H264Encoder {
  public:
    virtual ~H264Encoder() = default;

    // True when the picture was taken; false when the encoder is not ready
    // (2 pictures in flight, or it refuses input for now).
    virtual bool submitFrame(const Frame& frame, std::int64_t timestampMicroseconds) = 0;
    virtual std::optional<AccessUnit> receiveAccessUnit() = 0;
    virtual bool isHardware() const noexcept = 0;
    virtual const EncodeFormat& format() const noexcept = 0;
};

// Throws std::invalid_argument "Encoder profile is out of bounds" when the
// format or the bit rate (200,000..20,000,000) is outside the profile bounds.
std::unique_ptr<H264Encoder> createEncoder(const EncodeFormat& format, std::uint32_t bitRate,
                                           bool allowHardware);

// The x264 preset the software encoder uses (chosen by measurement, see the
// encoder benchmark).
inline constexpr const char* kX264Preset = "superfast";

}  // namespace tarvolin::remote
