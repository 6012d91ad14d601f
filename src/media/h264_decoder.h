// H.264 decoder for the Viewer's decode thread: FFmpeg's native decoder with
// low delay and slice threads, one picture out per access unit in. Pictures
// come out as BGRA frames of exactly the announced size (rotation 0), taken
// from a pool, with the steady-clock time of decoding as their time stamp.
//
// Single-threaded: created, used and destroyed on one thread; the clock must
// outlive the decoder. Errors are std::runtime_error with a fixed text or
// "step (0x…)"; the decoder must then be discarded.
#pragma once

#include <memory>
#include <optional>

#include "base/clock.h"
#include "media/frame.h"
#include "media/h264_codec.h"

namespace tarvolin::remote {

class H264Decoder {
  public:
    virtual ~H264Decoder() = default;

    // True when the unit was taken, false when the decoder refuses input for
    // now. Throws "Invalid H.264 access unit" for a unit that is not Annex B,
    // is out of bounds, or is the first one and has no sequence parameter set.
    virtual bool submitAccessUnit(const AccessUnit& unit) = 0;
    virtual std::optional<FramePtr> receiveFrame() = 0;
    virtual const EncodeFormat& format() const noexcept = 0;
};

// Throws std::invalid_argument "Decoder format is out of bounds" for a format
// outside the stream bounds.
std::unique_ptr<H264Decoder> createDecoder(const EncodeFormat& format,
                                           MonotonicClock& clock = steadyClock());

}  // namespace tarvolin::remote
