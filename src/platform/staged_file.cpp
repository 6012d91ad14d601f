/*
 * Publishes a file without replacing an existing one. The caller opens the target folder once,
 * creates a randomly named staging file in it, writes and syncs the content, then renames the
 * staging name to the final name only if that name is free. Every step takes the same folder
 * descriptor, so all names are resolved in one directory.
 */
#include "platform/staged_file.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

namespace tarvolin::remote {
namespace {

// Retries are only for name collisions; with 16 random hex digits per try, 16 tries is ample.
constexpr int kStagingAttempts = 16;

// Appends 16 lowercase hex digits to `out`, high nibble first (a byte 0x3c becomes "3c"); false if
// OpenSSL cannot supply random bytes.
bool randomSuffix(std::string& out) {
    std::array<std::uint8_t, 8> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return false;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return true;
}

}  // namespace

UniqueFd openFolder(const char* path) noexcept {
    return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd createStagingFile(int folder, std::string_view prefix, mode_t mode, std::string& name) {
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
        // Each attempt starts again from the bare prefix, so a failed candidate never leaves its
        // suffix behind.
        std::string candidate(prefix);
        if (!randomSuffix(candidate)) {
            break;
        }
        candidate += ".tmp";
        UniqueFd fd(::openat(folder, candidate.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) {
            name = std::move(candidate);
            return fd;
        }
        // Only a name clash (EEXIST) earns another try; any other open error, or a random-number
        // failure, ends the search with an invalid descriptor.
        if (errno != EEXIST) {
            break;
        }
    }
    return UniqueFd();
}

bool writeAllAndSync(int fd, std::span<const std::uint8_t> content) noexcept {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        // An interrupted write is simply repeated; a zero-byte write is counted as a failure, so
        // the loop cannot spin forever.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // A short write advances the span by the bytes actually written, and the rest is sent on
        // the next turn.
        content = content.subspan(static_cast<std::size_t>(n));
    }
    return ::fsync(fd) == 0;
}

int renameNoReplace(int folder, const std::string& from, const std::string& to) noexcept {
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) != 0) {
        // Only EINVAL and ENOSYS, meaning the rename flag or call is unsupported, fall back to
        // linking; EEXIST and every other errno go straight back to the caller.
        if (errno != EINVAL && errno != ENOSYS) {
            return errno;
        }
        // linkat fails with EEXIST when `to` exists, so the fallback keeps the no-replace rule;
        // the staging name is removed only after the link succeeds.
        if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) != 0) {
            return errno;
        }
        ::unlinkat(folder, from.c_str(), 0);
    }
    // The new name is in place; flushing the folder makes it survive a crash.
    // A failure here cannot be undone without deleting what was just published.
    ::fsync(folder);
    return 0;
}

}  // namespace tarvolin::remote
