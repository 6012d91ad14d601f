/*
 * Loads or creates the Host's device private key while holding an exclusive lock on a companion
 * lock file. loadOrCreateWith resolves the path, creates its folder and takes the lock. It then
 * uses lstat to choose between reading and unprotecting the existing file, or generating,
 * protecting and publishing a new key through a staging file in the same folder. The data
 * protection is reached only through a callback: the one-argument loadOrCreate builds the current
 * user's protection on first use, so its set-up failure surfaces as the failure of the step that
 * asked for it.
 */
#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/debug_log.h"
#include "base/unique_fd.h"
#include "device/identity_store.h"
#include "platform/data_protection.h"
#include "platform/secret_bytes.h"
#include "platform/staged_file.h"
#include "platform/user_folders.h"

namespace tarvolin::remote::device {
namespace {

namespace fs = std::filesystem;

// Gives the data protection only when it is needed, so that a failure to set it
// up is reported as the failure of the step that needed it.
using ProtectionSource = std::function<DataProtection&()>;

// Passed to createStagingFile for the staging files made beside the identity file.
constexpr std::string_view kStagingPrefix = "TVD";

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// Opens the lock file (never through a link) and waits for the exclusive lock
// on its first byte. Closing the descriptor releases it.
UniqueFd lockStore(const fs::path& lockPath) {
    // With O_NOFOLLOW, a symbolic link at the lock path makes open fail with ELOOP, which is
    // reported as a lock failure rather than as an unavailable lock.
    UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == ELOOP) {
            fail("Device store could not be locked");
        }
        fail("Device store lock unavailable");
    }
    struct stat status {};
    // A lock path that is not a regular file, such as a FIFO or a device, is refused before any
    // lock is taken.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fail("Device store could not be locked");
    }
    struct flock firstByte {};
    firstByte.l_type = F_WRLCK;
    firstByte.l_whence = SEEK_SET;
    firstByte.l_start = 0;
    firstByte.l_len = 1;
    // Open file description locks belong to this descriptor, not to the process, so two calls in
    // one process also exclude each other. A wait interrupted by a signal is retried.
    while (::fcntl(fd.get(), F_OFD_SETLKW, &firstByte) != 0) {
        if (errno != EINTR) {
            fail("Device store could not be locked");
        }
    }
    return fd;
}

SecretBytes loadKey(const fs::path& path, const ProtectionSource& protection) {
    // O_NONBLOCK keeps open from blocking on a FIFO placed at the path; fstat then refuses
    // anything that is not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP) {
            fail("Invalid device identity path");
        }
        fail("Device identity file could not be read");
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throw fs::filesystem_error("file_size", path,
                                   std::error_code(errno, std::generic_category()));
    }
    if (!S_ISREG(status.st_mode)) {
        fail("Invalid device identity path");
    }
    // The size comes from fstat on the open descriptor, so the buffer matches the file being read;
    // empty and oversized files are refused before any allocation.
    if (status.st_size < 1 || static_cast<std::uintmax_t>(status.st_size) > kMaxIdentityFileSize) {
        fail("Invalid device identity file length");
    }
    std::vector<std::uint8_t> blob(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < blob.size()) {
        const ssize_t n = ::read(fd.get(), blob.data() + filled, blob.size() - filled);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of zero means the file ended before its fstat size, and this is treated as a
        // read failure.
        if (n <= 0) {
            fail("Device identity file could not be read");
        }
        filled += static_cast<std::size_t>(n);
    }

    SecretBytes key;
    try {
        // The protection is first requested here, so a failure to set it up is reported with the
        // same not-readable-for-this-user text.
        key = protection().unprotect(blob, kIdentityEntropy);
    } catch (const std::exception&) {
        fail("Device identity is not readable for this user profile");
    }
    // A blob that unprotects but yields the wrong length is still refused.
    if (key.size() != kDevicePrivateKeySize) {
        fail("Invalid device identity payload");
    }
    return key;
}

SecretBytes createKey(const fs::path& path, const ProtectionSource& protection) {
    SecretBytes key(kDevicePrivateKeySize);
    freshKeyMaterial(std::span<std::uint8_t, kDevicePrivateKeySize>(key.data(), key.size()));
    std::vector<std::uint8_t> blob;
    try {
        // Protection runs before any file is created, so a protection failure leaves nothing on
        // disk.
        blob = protection().protect(key.span(), kIdentityDescription, kIdentityEntropy);
    } catch (const std::exception&) {
        fail("Device identity could not be protected");
    }

    // The staging file is made in the identity file's own folder, so the rename below stays within
    // one folder.
    const UniqueFd folder = openFolder(path.parent_path().c_str());
    std::string staging;
    UniqueFd file;
    // When the folder cannot be opened, file stays invalid and the allocation failure below is
    // thrown.
    if (folder) {
        file = createStagingFile(folder.get(), kStagingPrefix, 0600, staging);
    }
    if (!file) {
        fail("Device identity staging file could not be allocated");
    }
    bool published = writeAllAndSync(file.get(), blob);
    // The staging descriptor is closed before the rename; only its name is needed from here on.
    file.reset();
    // Never replaces a file that appeared at the path in the meantime.
    published = published && renameNoReplace(folder.get(), staging, path.filename()) == 0;
    if (!published) {
        // Any failure after allocation removes the staging file; if removal fails that is only
        // logged, and the publish failure is still thrown.
        if (::unlinkat(folder.get(), staging.c_str(), 0) != 0) {
            debugLog("device identity staging file could not be removed.");
        }
        fail("Device identity could not be published");
    }
    return key;
}

std::shared_ptr<const Identity> loadOrCreateWith(const fs::path& configuredPath,
                                                 const ProtectionSource& protection) {
    // A relative configured path is made absolute against the working directory at the time of the
    // call.
    const fs::path path =
        configuredPath.empty() ? defaultIdentityPath() : fs::absolute(configuredPath);
    // Existing folders are accepted; a folder that cannot be made throws
    // std::filesystem::filesystem_error before any lock is taken.
    fs::create_directories(path.parent_path());

    fs::path lockPath = path;
    lockPath += ".lock";
    // Held until this function returns, covering both the existence check and any publish, so a
    // second process waits and then finds the published file.
    const UniqueFd lock = lockStore(lockPath);

    struct stat status {};
    SecretBytes key;
    // lstat, not stat, so a symbolic link at the path is seen as a link and refused below instead
    // of being followed.
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            fail("Device identity path is unavailable");
        }
        // Only a missing file leads to creation; any other lstat error fails without touching the
        // path.
        key = createKey(path, protection);
    } else {
        if (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) {
            fail("Invalid device identity path");
        }
        key = loadKey(path, protection);
    }
    return std::make_shared<const Identity>(key.span());
}

}  // namespace

fs::path defaultIdentityPath() {
    // Without a data folder the default path cannot be formed, so this throws instead of guessing
    // one.
    const auto dataHome = userDataHome();
    if (!dataHome) {
        fail("Device state folder unavailable");
    }
    return *dataHome / "Tarvolin.Remote" / "HostDevice.dat";
}

std::shared_ptr<const Identity> loadOrCreate(const fs::path& configuredPath) {
    // Built at most once, on the callback's first use, and destroyed when this function returns.
    std::optional<DataProtection> protection;
    return loadOrCreateWith(configuredPath, [&]() -> DataProtection& {
        if (!protection) {
            protection.emplace(DataProtection::currentUserScope());
        }
        return *protection;
    });
}

std::shared_ptr<const Identity> loadOrCreate(const fs::path& configuredPath,
                                             DataProtection& protection) {
    return loadOrCreateWith(configuredPath, [&]() -> DataProtection& { return protection; });
}

}  // namespace tarvolin::remote::device
