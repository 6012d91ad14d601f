/*
 * Builds one BGRA picture of the desktop rectangle `all` by copying each monitor's frame into its
 * place, and also classifies three capture error codes as recoverable. A factor g of at most 1
 * shrinks the whole picture evenly to fit the size limits. Each monitor is then resampled by
 * nearest neighbour, through desktopToStored when its frame is rotated. The result comes from the
 * pool, zero-filled, and carries the newest source timestamp; it is null when the rectangle is
 * empty or no valid layout results.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/screen_capture.h"

namespace tarvolin::remote {

bool isRecoverableCaptureError(std::uint32_t code) noexcept {
    return code == kCaptureMonitorNotFound || code == kCaptureConnectionLost ||
           code == kCaptureLayoutChanged;
}

std::shared_ptr<Frame> composeMonitors(std::span<const ComposeSource> sources, const Rect& all,
                                       FramePool& pool) {
    const double uw = static_cast<double>(all.width());
    const double uh = static_cast<double>(all.height());
    if (all.empty()) {
        return nullptr;
    }
    // Worked: 7680 × 2160 gives min(1, 0.667, 1.48, 1.006) = 0.667, about 5120 × 1440; the
    // square-root term keeps width × height × 4 within 67,108,864 bytes.
    const double g =
        std::min({1.0, 5120.0 / uw, 3200.0 / uh, std::sqrt(67'108'864.0 / (uw * uh * 4.0))});
    const auto layout =
        checkFrameLayout(static_cast<std::int64_t>(uw * g), static_cast<std::int64_t>(uh * g));
    if (!layout) {
        return nullptr;
    }
    std::int64_t timestamp = 0;
    for (const ComposeSource& s : sources) {
        if (s.frame) {
            timestamp = std::max(timestamp, s.frame->timestamp());
        }
    }
    // Zero fill leaves gaps between monitors, and monitors that are skipped, as all-zero pixels.
    auto out = pool.acquire(layout->width, layout->height, 0, timestamp, true);
    std::uint8_t* dst = out->mutablePixels();

    for (const ComposeSource& s : sources) {
        if (!s.frame) {
            continue;
        }
        const Frame& src = *s.frame;
        // Destination rows and columns, clipped to the picture for safety.
        const auto scaled = [g](std::int64_t v) { return static_cast<std::int64_t>(v * g); };
        // Each edge is scaled from its own offset, so monitors that touch in desktop coordinates
        // also touch in the picture.
        const std::int64_t rowBegin = scaled(std::int64_t{s.bounds.top} - all.top);
        const std::int64_t rowEnd =
            std::min<std::int64_t>(scaled(std::int64_t{s.bounds.bottom} - all.top), layout->height);
        const std::int64_t left = scaled(std::int64_t{s.bounds.left} - all.left);
        const std::int64_t n = scaled(std::int64_t{s.bounds.right} - all.left) - left;
        const std::int64_t c = scaled(std::int64_t{s.bounds.bottom} - all.top) - rowBegin;
        // Sources outside the picture or shrunk to nothing are skipped; only rowEnd is clipped to
        // the height, while c keeps the unclipped row count so the row mapping stays the same.
        if (rowBegin < 0 || left < 0 || n <= 0 || c <= 0 || left + n > layout->width) {
            continue;
        }
        const std::uint64_t w = src.desktopWidth();
        const std::uint64_t h = src.desktopHeight();
        // Unrotated sources exactly as wide as their scaled width can copy whole rows.
        const bool wholeRows = src.rotation() == 0 && w == static_cast<std::uint64_t>(n);
        for (std::int64_t row = rowBegin; row < rowEnd; ++row) {
            const std::uint64_t i = static_cast<std::uint64_t>(row - rowBegin);
            // Since i < c, h × i / c stays below h, so the source row always exists.
            const std::uint32_t sourceRow =
                static_cast<std::uint32_t>(h * i / static_cast<std::uint64_t>(c));
            std::uint8_t* out_row = dst + static_cast<std::size_t>(row) * layout->stride +
                                    static_cast<std::size_t>(left) * 4;
            if (wholeRows) {
                std::memcpy(out_row, src.pixels() + std::size_t{sourceRow} * src.stride(),
                            static_cast<std::size_t>(n) * 4);
                continue;
            }
            for (std::int64_t j = 0; j < n; ++j) {
                // The same mapping for columns keeps j < n below w; the position is in desktop
                // orientation and is translated to stored pixels below.
                const std::uint32_t sourceColumn = static_cast<std::uint32_t>(
                    w * static_cast<std::uint64_t>(j) / static_cast<std::uint64_t>(n));
                const StoredPosition at = desktopToStored(src.rotation(), src.width(), src.height(),
                                                          sourceColumn, sourceRow);
                std::memcpy(
                    out_row + j * 4,
                    src.pixels() + std::size_t{at.row} * src.stride() + std::size_t{at.column} * 4,
                    4);
            }
        }
    }
    return out;
}

}  // namespace tarvolin::remote
