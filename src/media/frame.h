// One BGRA picture and the pool its pixel storage comes from.
//
// A `Frame` is filled by whoever acquired it and is immutable from the moment it
// is published as a `FramePtr` (a shared pointer to const); any number of
// threads may then read it without a lock, and the last holder gives the pixel
// storage back to the pool it came from (or frees it when the pool is gone or
// the size no longer matches). Producers thus reuse a few frame-sized buffers
// instead of allocating one per picture.
//
// Pixel rows run top to bottom, 4 bytes per pixel in the order B, G, R, A,
// `stride` = `width` × 4 bytes apart. `rotation` (0..3) is the number of quarter
// turns between the stored pixels and the desktop orientation; see
// `desktopToStored` for the addressing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace tarvolin::remote {

// The size of a valid picture: width 1..16,777,216 and at most 64 MiB of pixels.
struct FrameLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::uint64_t byteSize = 0;
};

inline constexpr std::uint64_t kMaxFrameBytes = 67'108'864;
inline constexpr std::uint32_t kMaxFrameWidth = 16'777'216;

// std::nullopt when width × height is not a valid picture size.
std::optional<FrameLayout> checkFrameLayout(std::int64_t width, std::int64_t height) noexcept;

// Storage for the pixels of one frame. The pool hands out and takes back
// instances of one concrete kind (plain heap memory, or shared memory that the
// capture lets the X server write into).
class PixelBuffer {
  public:
    virtual ~PixelBuffer() = default;
    virtual std::uint8_t* data() noexcept = 0;
    virtual std::size_t size() const noexcept = 0;
};

// Heap memory aligned to 64 bytes, not initialised.
class HeapPixelBuffer final : public PixelBuffer {
  public:
    explicit HeapPixelBuffer(std::size_t size);
    ~HeapPixelBuffer() override;
    HeapPixelBuffer(const HeapPixelBuffer&) = delete;
    HeapPixelBuffer& operator=(const HeapPixelBuffer&) = delete;

    std::uint8_t* data() noexcept override { return data_; }
    std::size_t size() const noexcept override { return size_; }

  private:
    std::uint8_t* data_;
    std::size_t size_;
};

class FramePool;
namespace detail {
struct FramePoolShared;
}

class Frame final {
  public:
    // A frame with its own heap storage, outside any pool (tests, one-off
    // pictures). Pixels are zero-filled. Throws std::invalid_argument when the
    // size is not a valid layout or rotation is above 3.
    static std::shared_ptr<Frame> create(std::uint32_t width, std::uint32_t height,
                                         std::uint32_t rotation = 0, std::int64_t timestamp = 0);

    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    std::uint32_t width() const noexcept { return layout_.width; }
    std::uint32_t height() const noexcept { return layout_.height; }
    std::uint32_t stride() const noexcept { return layout_.stride; }
    std::uint64_t byteSize() const noexcept { return layout_.byteSize; }
    std::uint32_t rotation() const noexcept { return rotation_; }
    // Steady-clock nanoseconds at which the picture was obtained.
    std::int64_t timestamp() const noexcept { return timestamp_; }

    const std::uint8_t* pixels() const noexcept { return buffer_->data(); }
    std::span<const std::uint8_t> bytes() const noexcept {
        return {buffer_->data(), static_cast<std::size_t>(layout_.byteSize)};
    }
    // Only for the producer, before the frame is published.
    std::uint8_t* mutablePixels() noexcept { return buffer_->data(); }
    PixelBuffer& storage() noexcept { return *buffer_; }
    void setTimestamp(std::int64_t timestamp) noexcept { timestamp_ = timestamp; }

    // The picture's size in desktop orientation (swapped for rotation 1 and 3).
    std::uint32_t desktopWidth() const noexcept { return rotation_ % 2 ? height() : width(); }
    std::uint32_t desktopHeight() const noexcept { return rotation_ % 2 ? width() : height(); }

  private:
    friend class FramePool;
    Frame(FrameLayout layout, std::uint32_t rotation, std::int64_t timestamp,
          std::unique_ptr<PixelBuffer> buffer, std::shared_ptr<detail::FramePoolShared> pool);

    FrameLayout layout_;
    std::uint32_t rotation_;
    std::int64_t timestamp_;
    std::unique_ptr<PixelBuffer> buffer_;
    std::shared_ptr<detail::FramePoolShared> pool_;
};

using FramePtr = std::shared_ptr<const Frame>;

// Where the desktop pixel (x, y) of a frame with `rotation` and stored size
// width × height lies in the stored pixels: {stored column, stored row}.
struct StoredPosition {
    std::uint32_t column;
    std::uint32_t row;
};
constexpr StoredPosition desktopToStored(std::uint32_t rotation, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t x,
                                         std::uint32_t y) noexcept {
    switch (rotation) {
        case 1:
            return {width - 1 - y, x};
        case 2:
            return {width - 1 - x, height - 1 - y};
        case 3:
            return {y, height - 1 - x};
        default:
            return {x, y};
    }
}

// Recycles pixel storage for frames of one size at a time. Any thread may
// release a frame; `acquire` is meant for one producer thread but is safe from
// several. Frames may outlive the pool: their storage is then freed.
class FramePool final {
  public:
    using Allocator = std::function<std::unique_ptr<PixelBuffer>(std::size_t bytes)>;

    // Keeps at most `maxIdle` unused buffers. The allocator makes new storage
    // (by default heap memory); it runs on the thread that calls `acquire`.
    explicit FramePool(std::size_t maxIdle = 3, Allocator allocator = {});
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A frame of the given size, reusing idle storage of the same byte size when
    // there is some. Pixels are left as they were unless `zeroFill`. Throws
    // std::invalid_argument for an invalid layout or rotation.
    std::shared_ptr<Frame> acquire(std::uint32_t width, std::uint32_t height,
                                   std::uint32_t rotation, std::int64_t timestamp, bool zeroFill);

    // Storage allocated so far (for tests and benchmarks of steady-state reuse).
    std::uint64_t allocationCount() const noexcept;
    // Frees the idle storage and stops taking storage back from frames still out.
    void close() noexcept;

  private:
    std::shared_ptr<detail::FramePoolShared> shared_;
    Allocator allocator_;
};

}  // namespace tarvolin::remote
