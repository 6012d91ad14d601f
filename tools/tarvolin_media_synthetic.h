// A desktop-like picture sequence for the media tool and the codec
// benchmarks: a coloured desktop with two windows, one showing a page of
// text-like lines that scrolls by a few rows per picture, and a small block
// that moves across the other. Deterministic; one owner thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/frame.h"

namespace tarvolin::remote {

class SyntheticDesktop final {
  public:
    // Throws std::invalid_argument for a size that is not a valid frame.
    SyntheticDesktop(std::uint32_t width, std::uint32_t height);

    // The next picture, with the given time stamp (nanoseconds).
    std::shared_ptr<Frame> next(FramePool& pool, std::int64_t timestamp);

  private:
    std::uint32_t width_;
    std::uint32_t height_;
    std::vector<std::uint32_t> background_;  // the desktop without the moving parts
    std::vector<std::uint32_t> page_;        // the text page, twice the window's height
    std::uint32_t pageWidth_ = 0;
    std::uint32_t pageHeight_ = 0;
    std::uint64_t index_ = 0;
};

}  // namespace tarvolin::remote
