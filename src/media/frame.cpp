/*
 * Implements frames and the pool that recycles their pixel storage. The pool and its frames share
 * one FramePoolShared through shared pointers, so it lasts until the pool and every frame from it
 * are gone. acquire reuses an idle buffer whose byte size matches and otherwise allocates. A
 * frame's destructor hands its buffer to giveBack, which keeps it only while the pool is open, the
 * size still matches and there is room. A change of size or close() empties the idle list.
 */
#include "media/frame.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace tarvolin::remote {

namespace detail {

// State shared by a FramePool and its frames; once shared, it is changed only under mutex.
struct FramePoolShared {
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<PixelBuffer>> idle;
    std::size_t maxIdle = 0;
    std::size_t bufferBytes = 0;  // the size idle storage has; 0 before the first
    std::uint64_t allocations = 0;
    bool closed = false;

    void giveBack(std::unique_ptr<PixelBuffer> buffer) noexcept {
        // Declared before the lock so that it is destroyed after the lock is released.
        std::unique_ptr<PixelBuffer> dropped;
        std::lock_guard lock(mutex);
        if (closed || buffer->size() != bufferBytes || idle.size() >= maxIdle) {
            dropped = std::move(buffer);  // freed outside the lock
            return;
        }
        try {
            idle.push_back(std::move(buffer));
        } catch (const std::bad_alloc&) {
            // The vector keeps its capacity after the first few pictures; if it
            // cannot grow, the storage is simply freed.
        }
    }
};

}  // namespace detail

namespace {

constexpr std::align_val_t kPixelAlignment{64};

std::shared_ptr<detail::FramePoolShared> makeShared(std::size_t maxIdle) {
    auto shared = std::make_shared<detail::FramePoolShared>();
    shared->maxIdle = maxIdle;
    // Reserving maxIdle up front means push_back in giveBack normally needs no allocation.
    shared->idle.reserve(maxIdle);
    return shared;
}

}  // namespace

std::optional<FrameLayout> checkFrameLayout(std::int64_t width, std::int64_t height) noexcept {
    // width × 4 cannot overflow since width is at most 16,777,216; for width 1920 the height limit
    // is 67,108,864 / 7680 = 8738.
    if (width < 1 || height < 1 || width > kMaxFrameWidth ||
        height > static_cast<std::int64_t>(kMaxFrameBytes) / (width * 4)) {
        return std::nullopt;
    }
    FrameLayout layout;
    layout.width = static_cast<std::uint32_t>(width);
    layout.height = static_cast<std::uint32_t>(height);
    layout.stride = layout.width * 4;
    layout.byteSize = std::uint64_t{layout.stride} * layout.height;
    return layout;
}

// Aligned array new; the destructor passes the same alignment, as aligned delete requires. A size
// of 0 is requested as 1 byte.
HeapPixelBuffer::HeapPixelBuffer(std::size_t size)
    : data_(static_cast<std::uint8_t*>(::operator new[](size == 0 ? 1 : size, kPixelAlignment))),
      size_(size) {}

HeapPixelBuffer::~HeapPixelBuffer() {
    ::operator delete[](data_, kPixelAlignment);
}

Frame::Frame(FrameLayout layout, std::uint32_t rotation, std::int64_t timestamp,
             std::unique_ptr<PixelBuffer> buffer, std::shared_ptr<detail::FramePoolShared> pool)
    : layout_(layout),
      rotation_(rotation),
      timestamp_(timestamp),
      buffer_(std::move(buffer)),
      pool_(std::move(pool)) {}

Frame::~Frame() {
    // Frames from Frame::create have no pool and free their own storage.
    if (pool_ && buffer_) {
        pool_->giveBack(std::move(buffer_));
    }
}

std::shared_ptr<Frame> Frame::create(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t rotation, std::int64_t timestamp) {
    const auto layout = checkFrameLayout(width, height);
    if (!layout || rotation > 3) {
        throw std::invalid_argument("Invalid frame layout");
    }
    auto buffer = std::make_unique<HeapPixelBuffer>(layout->byteSize);
    // A fresh heap buffer is not initialised, so create clears it.
    std::memset(buffer->data(), 0, layout->byteSize);
    return std::shared_ptr<Frame>(new Frame(*layout, rotation, timestamp, std::move(buffer), {}));
}

FramePool::FramePool(std::size_t maxIdle, Allocator allocator)
    : shared_(makeShared(maxIdle)), allocator_(std::move(allocator)) {
    if (!allocator_) {
        allocator_ = [](std::size_t bytes) { return std::make_unique<HeapPixelBuffer>(bytes); };
    }
}

FramePool::~FramePool() {
    close();
}

std::shared_ptr<Frame> FramePool::acquire(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t rotation, std::int64_t timestamp,
                                          bool zeroFill) {
    const auto layout = checkFrameLayout(width, height);
    if (!layout || rotation > 3) {
        throw std::invalid_argument("Invalid frame layout");
    }
    std::unique_ptr<PixelBuffer> buffer;
    std::vector<std::unique_ptr<PixelBuffer>> stale;
    {
        std::lock_guard lock(shared_->mutex);
        // On a size change the old idle buffers move to stale, which is freed after the lock is
        // released, and bufferBytes changes so frames of the old size still out are not taken
        // back.
        if (shared_->bufferBytes != layout->byteSize) {
            // A new size: storage of the old size is of no further use.
            stale.swap(shared_->idle);
            shared_->idle.reserve(shared_->maxIdle);
            shared_->bufferBytes = layout->byteSize;
        } else if (!shared_->idle.empty()) {
            buffer = std::move(shared_->idle.back());
            shared_->idle.pop_back();
        }
    }
    // The allocator runs outside the lock; only the counter update takes it.
    if (!buffer) {
        buffer = allocator_(layout->byteSize);
        std::lock_guard lock(shared_->mutex);
        ++shared_->allocations;
    }
    // Without zeroFill a reused buffer keeps the previous picture's pixels.
    if (zeroFill) {
        std::memset(buffer->data(), 0, layout->byteSize);
    }
    return std::shared_ptr<Frame>(
        new Frame(*layout, rotation, timestamp, std::move(buffer), shared_));
}

std::uint64_t FramePool::allocationCount() const noexcept {
    std::lock_guard lock(shared_->mutex);
    return shared_->allocations;
}

void FramePool::close() noexcept {
    // Declared before the lock so the idle buffers are freed after it is released; storage of
    // frames still out is then freed by giveBack.
    std::vector<std::unique_ptr<PixelBuffer>> idle;
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    idle.swap(shared_->idle);
}

}  // namespace tarvolin::remote
