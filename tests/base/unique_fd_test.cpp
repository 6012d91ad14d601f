/*
 * Uses a pipe's two descriptors to check how UniqueFd handles ownership. It closes what it owns on
 * destruction, move assignment and reset, and hands ownership on when moved. On release it gives
 * up ownership without closing.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarvolin::remote {
namespace {

// F_GETFD fails on a descriptor that is not open, so this tells closed from open without changing
// the descriptor.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnDestructionResetAndMoveButNotAfterRelease) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int a = fds[0];
    const int b = fds[1];
    {
        UniqueFd first(a);
        UniqueFd second(b);
        first = std::move(second);  // closes a, takes b
        EXPECT_FALSE(isOpen(a));
        EXPECT_TRUE(isOpen(b));
        EXPECT_FALSE(second.valid());  // NOLINT(bugprone-use-after-move)
        UniqueFd third(std::move(first));
        EXPECT_EQ(third.get(), b);
    }
    EXPECT_FALSE(isOpen(b));

    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd kept(fds[0]);
    const int released = kept.release();
    EXPECT_FALSE(kept.valid());
    EXPECT_TRUE(isOpen(released));
    UniqueFd other(fds[1]);
    // Resetting to a new descriptor closes the old one and takes ownership of the new one.
    other.reset(released);
    EXPECT_FALSE(isOpen(fds[1]));
    EXPECT_TRUE(isOpen(released));
    other.reset();
    EXPECT_FALSE(isOpen(released));
}

}  // namespace
}  // namespace tarvolin::remote
