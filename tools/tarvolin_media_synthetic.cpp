/*
 * Builds a deterministic, desktop-like picture sequence. The constructor paints a fixed background
 * once, with title bars, a panel and the desktop colour. It also renders a text page twice the
 * text window's height, using a fixed-seed generator. Each `next()` call copies the background
 * into a pooled frame, copies a slice of the page into the text window and draws a block inside
 * the panel. `index_` sets both the scroll offset and the block position, and it advances once per
 * picture.
 */
#include "tarvolin_media_synthetic.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace tarvolin::remote {
namespace {

constexpr std::uint32_t kDesktop = 0xFF2D5F8A;
constexpr std::uint32_t kTitle = 0xFF3C3C46;
constexpr std::uint32_t kWindow = 0xFFF4F4F4;
constexpr std::uint32_t kInk = 0xFF202020;
constexpr std::uint32_t kLink = 0xFF1A4FC0;
constexpr std::uint32_t kPanel = 0xFFDCE6F0;
constexpr std::uint32_t kBlock = 0xFFE0682A;

// The text window: left half, below a title bar.
struct Area {
    std::uint32_t x, y, w, h;
};

// For 1280x720 this gives x=80, y=72+30=102, w=640, h=504, so the title bar (height 30) fits
// between y=72 and y=101.
Area textArea(std::uint32_t width, std::uint32_t height) {
    return {width / 16, height / 10 + height / 24, width / 2, height * 7 / 10};
}
// For 1280x720 this gives x=800, y=144+30=174, w=426, h=360.
Area panelArea(std::uint32_t width, std::uint32_t height) {
    return {width * 5 / 8, height / 5 + height / 24, width / 3, height / 2};
}

// Fills rows a.y to a.y+a.h-1, writing a.w pixels from offset y*stride+a.x in each; nothing is
// clipped, so the area must lie inside the buffer.
void fill(std::vector<std::uint32_t>& pixels, std::uint32_t stride, Area a, std::uint32_t colour) {
    for (std::uint32_t y = a.y; y < a.y + a.h; ++y) {
        std::fill_n(pixels.begin() + static_cast<std::ptrdiff_t>(y * stride + a.x), a.w, colour);
    }
}

}  // namespace

SyntheticDesktop::SyntheticDesktop(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height) {
    if (!checkFrameLayout(width, height) || width < 64 || height < 64) {
        throw std::invalid_argument("Invalid synthetic desktop size");
    }
    background_.assign(std::size_t{width} * height, kDesktop);
    const Area text = textArea(width, height);
    const Area panel = panelArea(width, height);
    const std::uint32_t title = std::max<std::uint32_t>(1, height / 24);
    // Each title bar sits directly above its area (y minus title); the text area's body keeps the
    // desktop colour here because `next()` overwrites it in every frame.
    fill(background_, width, {text.x, text.y - title, text.w, title}, kTitle);
    fill(background_, width, {panel.x, panel.y - title, panel.w, title}, kTitle);
    fill(background_, width, panel, kPanel);

    // A page of text-like lines: words of dark "glyphs" with gaps, some blue.
    pageWidth_ = text.w;
    // A page twice the window height leaves text.h rows of scroll range before the view wraps.
    pageHeight_ = text.h * 2;
    page_.assign(std::size_t{pageWidth_} * pageHeight_, kWindow);
    // A fixed seed makes the page identical on every run and for every instance of the same size.
    std::mt19937 random(12345);
    // At height 720 the line height is 12 and the glyph is 6 pixels square-ish; the minimums keep
    // small sizes drawable.
    const std::uint32_t lineHeight = std::max<std::uint32_t>(4, height / 60);
    const std::uint32_t glyph = std::max<std::uint32_t>(2, lineHeight / 2);
    for (std::uint32_t line = lineHeight; line + lineHeight < pageHeight_; line += lineHeight + 4) {
        std::uint32_t x = 8;
        // Each line stops up to a third of the page width early, giving a ragged right margin.
        const std::uint32_t end = pageWidth_ - 8 - random() % (pageWidth_ / 3 + 1);
        while (x + glyph < end) {
            const std::uint32_t letters = 2 + random() % 8;
            const std::uint32_t colour = random() % 9 == 0 ? kLink : kInk;
            for (std::uint32_t l = 0; l < letters && x + glyph < end; ++l) {
                const std::uint32_t top = line + random() % 3;
                for (std::uint32_t y = top; y < line + lineHeight && y < pageHeight_; ++y) {
                    for (std::uint32_t dx = 0; dx < glyph; ++dx) {
                        // Roughly three in four glyph pixels are set, so glyphs look textured
                        // rather than solid.
                        if ((random() & 3) != 0) {
                            page_[std::size_t{y} * pageWidth_ + x + dx] = colour;
                        }
                    }
                }
                x += glyph + 1;
            }
            x += glyph * 2;
        }
    }
}

std::shared_ptr<Frame> SyntheticDesktop::next(FramePool& pool, std::int64_t timestamp) {
    auto frame = pool.acquire(width_, height_, 0, timestamp, false);
    std::uint8_t* out = frame->mutablePixels();
    std::memcpy(out, background_.data(), frame->byteSize());

    // The text window scrolls by 3 rows per picture, wrapping around the page.
    const Area text = textArea(width_, height_);
    // Because pageHeight_ is 2*text.h, the modulus is text.h: with h=504, index 168 gives
    // 504%504=0 and the view wraps to the top, and scroll+y never passes the page's last row.
    const std::uint32_t scroll = static_cast<std::uint32_t>((index_ * 3) % (pageHeight_ - text.h));
    for (std::uint32_t y = 0; y < text.h; ++y) {
        std::memcpy(out + (std::size_t{text.y + y} * width_ + text.x) * 4,
                    page_.data() + std::size_t{scroll + y} * pageWidth_, std::size_t{text.w} * 4);
    }
    // A block moves across the panel.
    const Area panel = panelArea(width_, height_);
    const std::uint32_t size = std::max<std::uint32_t>(2, panel.h / 6);
    const std::uint32_t travel = panel.w > size ? panel.w - size : 1;
    // With the 1280x720 panel, size=60 and travel=366, so index 53 places the block at
    // 800+(371%366)=805.
    const std::uint32_t bx = panel.x + static_cast<std::uint32_t>((index_ * 7) % travel);
    const std::uint32_t by = panel.y + panel.h / 2 - size / 2;
    for (std::uint32_t y = by; y < by + size && y < height_; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(out + std::size_t{y} * frame->stride());
        std::fill_n(row + bx, std::min(size, width_ - bx), kBlock);
    }
    // The counter advances only after drawing, so the first picture has scroll 0 and the block at
    // panel.x.
    ++index_;
    return frame;
}

}  // namespace tarvolin::remote
