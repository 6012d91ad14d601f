// Frame layout rules and the pool that recycles pixel storage.
#include "media/frame.h"

#include <thread>

#include <gtest/gtest.h>

namespace tarvolin::remote {
namespace {

TEST(CheckFrameLayout, AcceptsUpTo64MebibytesAndRefusesTheRest) {
    struct Case {
        std::int64_t width, height;
        bool valid;
    };
    const Case cases[] = {
        {1, 1, true},          {0, 1, false},          {1, 0, false},          {-4, 10, false},
        {16'777'216, 1, true}, {16'777'217, 1, false}, {4096, 4096, true},     {4096, 4097, false},
        {1920, 1080, true},    {1, 16'777'216, true},  {1, 16'777'217, false}, {3, 5'592'405, true},
        {3, 5'592'406, false},
    };
    for (const Case& c : cases) {
        const auto layout = checkFrameLayout(c.width, c.height);
        EXPECT_EQ(layout.has_value(), c.valid) << c.width << "x" << c.height;
        if (layout) {
            EXPECT_EQ(layout->stride, c.width * 4);
            EXPECT_EQ(layout->byteSize, static_cast<std::uint64_t>(c.width * 4 * c.height));
        }
    }
}

TEST(FramePool, ReusesStorageOnlyAfterTheLastHolderLetsGo) {
    FramePool pool(2);
    auto first = pool.acquire(64, 32, 0, 1, true);
    const std::uint8_t* storage = first->pixels();
    FramePtr published = first;
    first.reset();
    // Still held through the published pointer: a new frame needs new storage.
    auto second = pool.acquire(64, 32, 0, 2, false);
    EXPECT_NE(second->pixels(), storage);
    EXPECT_EQ(pool.allocationCount(), 2u);

    // Released on another thread, as a consumer would.
    std::thread([p = std::move(published)]() mutable { p.reset(); }).join();
    auto third = pool.acquire(64, 32, 1, 3, false);
    EXPECT_EQ(third->pixels(), storage);
    EXPECT_EQ(third->rotation(), 1u);
    EXPECT_EQ(third->timestamp(), 3);
    EXPECT_EQ(pool.allocationCount(), 2u);
}

TEST(FramePool, SteadyStateAllocatesNothing) {
    FramePool pool(3);
    FramePtr latest;
    for (int i = 0; i < 100; ++i) {
        latest = pool.acquire(1920, 1080, 0, i, false);
    }
    EXPECT_LE(pool.allocationCount(), 2u);
}

TEST(FramePool, DropsStorageOfAnOldSizeAndOutlivesNothing) {
    std::shared_ptr<Frame> survivor;
    {
        FramePool pool(2);
        pool.acquire(64, 64, 0, 0, false).reset();
        // A new size: the idle 64 × 64 storage is not handed out for it.
        auto bigger = pool.acquire(128, 64, 0, 0, true);
        EXPECT_EQ(bigger->byteSize(), 128u * 64 * 4);
        EXPECT_EQ(bigger->bytes()[bigger->byteSize() - 1], 0);
        EXPECT_EQ(pool.allocationCount(), 2u);
        survivor = pool.acquire(128, 64, 0, 0, false);
    }
    // The pool is gone; releasing the frame frees its storage (checked by ASan).
    survivor.reset();
}

TEST(FramePool, RefusesInvalidLayouts) {
    FramePool pool;
    EXPECT_THROW(pool.acquire(0, 10, 0, 0, false), std::invalid_argument);
    EXPECT_THROW(pool.acquire(10, 10, 4, 0, false), std::invalid_argument);
    EXPECT_THROW(Frame::create(16'777'217, 1), std::invalid_argument);
}

}  // namespace
}  // namespace tarvolin::remote
