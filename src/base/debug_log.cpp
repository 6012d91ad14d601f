#include "base/debug_log.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace tarvolin::remote {

void debugWrite(std::string_view line) noexcept {
    // One write call per line, so that concurrent lines stay whole.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void debugLog(std::string_view text) noexcept {
    try {
        std::string line;
        line.reserve(kDebugPrefix.size() + text.size() + 1);
        line.append(kDebugPrefix).append(text).push_back('\n');
        debugWrite(line);
    } catch (...) {
        // Out of memory while logging: the line is lost, the caller goes on.
    }
}

}  // namespace tarvolin::remote
