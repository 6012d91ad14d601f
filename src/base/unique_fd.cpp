#include "base/unique_fd.h"

#include <unistd.h>

namespace tarvolin::remote {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) {
        // Linux releases the descriptor even when close reports EINTR, so it is
        // never retried.
        ::close(old);
    }
}

}  // namespace tarvolin::remote
