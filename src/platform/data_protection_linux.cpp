/*
 * Implements the Linux side of DataProtection with OpenSSL. protect() gets the master key,
 * creating it if needed, then writes the header with a fresh salt and nonce. It derives a per-blob
 * key with HKDF from the master key, that salt and an info text built from the scope, and seals
 * the plaintext with AES-256-GCM, authenticating the header and then the entropy. unprotect()
 * splits the blob with parseProtectedBlob, derives the same key and runs the same steps in
 * reverse, ending with the tag check. masterKey() serialises key creation between processes
 * through an open-file-description lock, and createMasterKey() publishes a new key without
 * overwriting one that is already there.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/utf.h"
#include "platform/data_protection.h"
#include "platform/staged_file.h"
#include "platform/user_folders.h"

namespace tarvolin::remote {
namespace {

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// The largest length the 16-bit description field can hold.
constexpr std::size_t kMaxDescriptionSize = 0xffff;
constexpr const char* kKeyFileName = "protection.key";
constexpr const char* kKeyLockName = "protection.key.lock";
constexpr std::string_view kStagingPrefix = "protection.key.";
// First part of every HKDF info text: changing it changes every derived key, so blobs that already
// exist would no longer decrypt.
constexpr std::string_view kInfoLabel = "Tarvolin.Remote data protection v1";

constexpr const char* kKeyUnavailable = "Data protection key unavailable";
constexpr const char* kNotValid = "Protected data is not valid";
constexpr const char* kNotProtected = "Data could not be protected";
constexpr const char* kNotDecrypted = "Protected data could not be decrypted";

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Reads exactly `out.size()` bytes; false on a short read or an error.
bool readExactly(int fd, std::span<std::uint8_t> out) noexcept {
    // read() may return fewer bytes than asked, so the loop continues until the span is full and
    // retries on EINTR. A return of 0, meaning end of file came too soon, counts as failure.
    while (!out.empty()) {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// The key file in `folder`: std::nullopt when there is none; throws when it is
// there but refused or unreadable.
std::optional<SecretBytes> readMasterKey(int folder) {
    // O_NOFOLLOW makes a symbolic link at the name fail instead of being followed. O_NONBLOCK
    // keeps opening a FIFO from blocking, and fstat below then refuses the FIFO.
    UniqueFd fd(::openat(folder, kKeyFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw std::runtime_error(kKeyUnavailable);  // a link (ELOOP) lands here too
    }
    struct stat status {};
    // The checks run on the opened descriptor, so the file checked is the one read. The mask 077
    // refuses any group or other bit: 0600 passes, 0640 does not. The size must be exactly 32
    // bytes.
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & 077) != 0 ||
        status.st_size != static_cast<off_t>(kKeySize)) {
        throw std::runtime_error(kKeyUnavailable);
    }
    SecretBytes key(kKeySize);
    if (!readExactly(fd.get(), key.span())) {
        throw std::runtime_error(kKeyUnavailable);
    }
    return key;
}

// Makes a new key and publishes it without replacing one that another process
// may have published meanwhile; returns the key that is now in place.
SecretBytes createMasterKey(int folder) {
    SecretBytes key(kKeySize);
    if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error(kKeyUnavailable);
    }
    std::string staging;
    // The key is written and synced under a staging name first, so protection.key only takes a
    // name once its bytes are on disk.
    UniqueFd fd = createStagingFile(folder, kStagingPrefix, 0600, staging);
    if (!fd) {
        throw std::runtime_error(kKeyUnavailable);
    }
    const bool written = writeAllAndSync(fd.get(), key.span());
    fd.reset();
    // A failed write takes the same cleanup path as a failed rename, with EIO standing in as its
    // result.
    const int renamed = written ? renameNoReplace(folder, staging, kKeyFileName) : EIO;
    if (renamed != 0) {
        ::unlinkat(folder, staging.c_str(), 0);
        // Another process published a key first, so that key is returned and the new one is
        // dropped. Every process then uses one key; a refused existing file still throws.
        if (renamed == EEXIST) {
            if (auto existing = readMasterKey(folder)) {
                return std::move(*existing);
            }
        }
        throw std::runtime_error(kKeyUnavailable);
    }
    return key;
}

std::string readMachineId() {
    // Takes the first line of the first file that has a non-empty one.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (in && std::getline(in, id) && !id.empty()) {
            return id;
        }
    }
    throw std::runtime_error("Machine id unavailable");
}

// Builds the label, NUL, "machine=<id>", NUL, "user=<uid>"; for user 1000 it ends in "user=1000".
// Another machine id or user id gives another blob key, so the tag check fails.
std::string infoText(const DataProtectionScope& scope) {
    std::string info(kInfoLabel);
    info.push_back('\0');
    info += "machine=" + scope.machineId;
    info.push_back('\0');
    info += "user=" + std::to_string(scope.userId);
    return info;
}

SecretBytes deriveBlobKey(const SecretBytes& master, std::span<const std::uint8_t> salt,
                          const std::string& info, const char* failure) {
    SecretBytes key(kKeySize);
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                          &EVP_KDF_free);
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(
        kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, &EVP_KDF_CTX_free);
    // A writable array because the OpenSSL parameter constructor takes char*. A size of 0 lets it
    // measure the string.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                          const_cast<std::uint8_t*>(master.data()), master.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<std::uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                          info.size()),
        OSSL_PARAM_construct_end(),
    };
    // The caller picks the failure text, so protect and unprotect each report their own error.
    if (!context || EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1) {
        throw std::runtime_error(failure);
    }
    return key;
}

bool addAuthenticatedData(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> data,
                          bool encrypting) {
    // Empty authenticated data is skipped; GCM authenticates the same as if it had been added.
    if (data.empty()) {
        return true;
    }
    if (data.size() > INT_MAX) {
        return false;
    }
    int length = 0;
    const int size = static_cast<int>(data.size());
    // A null output pointer marks the bytes as authenticated data rather than text to encrypt.
    return encrypting ? EVP_EncryptUpdate(context, nullptr, &length, data.data(), size) == 1
                      : EVP_DecryptUpdate(context, nullptr, &length, data.data(), size) == 1;
}

// Encrypts or decrypts `in` into `out` (of the same size).
bool cipherUpdate(EVP_CIPHER_CTX* context, std::uint8_t* out, std::span<const std::uint8_t> in,
                  bool encrypting) {
    // GCM is a stream mode, so each input byte yields one output byte. Callers keep the size
    // within int range: protect checks the plaintext and unprotect checks the ciphertext.
    if (in.empty()) {
        return true;
    }
    int length = 0;
    const int size = static_cast<int>(in.size());
    const int ok = encrypting ? EVP_EncryptUpdate(context, out, &length, in.data(), size)
                              : EVP_DecryptUpdate(context, out, &length, in.data(), size);
    return ok == 1 && length == size;
}

}  // namespace

ProtectedBlobView parseProtectedBlob(std::span<const std::uint8_t> blob) {
    try {
        ByteReader reader(blob);
        ProtectedBlobView view;
        // Fields are read in the order protect writes them.
        if (reader.u8() != kBlobVersion) {
            throw std::runtime_error(kNotValid);
        }
        view.salt = reader.bytes(kSaltSize);
        view.nonce = reader.bytes(kNonceSize);
        const auto description = reader.bytes(reader.u16());
        if (!isValidUtf8(description)) {
            throw std::runtime_error(kNotValid);
        }
        view.description =
            std::string_view(reinterpret_cast<const char*>(description.data()), description.size());
        // The header runs from the version byte to the end of the description. With an empty
        // description it is 1+16+12+2 = 31 bytes.
        view.header = blob.first(reader.position());
        // Only the tag is required; the ciphertext may be empty. So the smallest valid blob is
        // 31+16 = 47 bytes.
        if (reader.remaining() < kTagSize) {
            throw std::runtime_error(kNotValid);
        }
        view.ciphertext = reader.bytes(reader.remaining() - kTagSize);
        view.tag = reader.bytes(kTagSize);
        return view;
    } catch (const ByteReaderError&) {
        throw std::runtime_error(kNotValid);
    }
}

DataProtectionScope DataProtection::currentUserScope() {
    const auto config = userConfigHome();
    if (!config) {
        throw std::runtime_error("Data protection key folder unavailable");
    }
    return {*config / "Tarvolin.Remote", readMachineId(), static_cast<std::uint32_t>(::geteuid())};
}

DataProtection::DataProtection(DataProtectionScope scope) : scope_(std::move(scope)) {}

DataProtection::~DataProtection() = default;

SecretBytes DataProtection::masterKey(bool create) const {
    if (create) {
        std::error_code ignored;
        // Errors are ignored here because a folder that still cannot be opened fails just below.
        std::filesystem::create_directories(scope_.keyFolder.parent_path(), ignored);
        ::mkdir(scope_.keyFolder.c_str(), 0700);
    }
    const UniqueFd folder = openFolder(scope_.keyFolder.c_str());
    if (!folder) {
        throw std::runtime_error(kKeyUnavailable);
    }
    // The usual case: the key exists and is read without taking the lock.
    if (auto key = readMasterKey(folder.get())) {
        return std::move(*key);
    }
    // unprotect never makes a key; a fresh random key could not open any existing blob.
    if (!create) {
        throw std::runtime_error(kKeyUnavailable);
    }
    // Only one process makes the key: the others wait here, then read it.
    const UniqueFd lock(
        ::openat(folder.get(), kKeyLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // l_start and l_len are 0, so the lock covers the whole file. The lock is tied to this open
    // descriptor and ends when it closes on return.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int locked = -1;
    // If the open failed, locked stays -1 and the call throws; the wait is retried after EINTR.
    while (lock && (locked = ::fcntl(lock.get(), F_OFD_SETLKW, &whole)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        throw std::runtime_error(kKeyUnavailable);
    }
    // Read again: the process that held the lock may have created the key meanwhile.
    if (auto key = readMasterKey(folder.get())) {
        return std::move(*key);
    }
    return createMasterKey(folder.get());
}

std::vector<std::uint8_t> DataProtection::protect(std::span<const std::uint8_t> plaintext,
                                                  std::string_view description,
                                                  std::span<const std::uint8_t> entropy) {
    // Keeps plaintext plus the 16-byte tag within the int sizes the EVP calls take.
    if (description.size() > kMaxDescriptionSize || !isValidUtf8(description) ||
        plaintext.size() > INT_MAX - kTagSize) {
        throw std::runtime_error(kNotProtected);
    }
    const SecretBytes master = masterKey(true);

    std::vector<std::uint8_t> blob;
    blob.reserve(1 + kSaltSize + kNonceSize + 2 + description.size() + plaintext.size() + kTagSize);
    ByteWriter writer(blob);
    // Salt and nonce come from one call. The first 16 bytes are the salt and the last 12 the
    // nonce, in the order parse reads them.
    std::array<std::uint8_t, kSaltSize + kNonceSize> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        throw std::runtime_error(kNotProtected);
    }
    writer.u8(kBlobVersion);
    writer.bytes(random);
    writer.u16(static_cast<std::uint16_t>(description.size()));
    writer.text(description);
    // For the description "journal" (7 bytes) this is 31+7 = 38.
    const std::size_t headerSize = blob.size();
    const auto salt = std::span(random).first(kSaltSize);
    const auto nonce = std::span(random).subspan(kSaltSize);

    const SecretBytes key = deriveBlobKey(master, salt, infoText(scope_), kNotProtected);
    CipherContext context(EVP_CIPHER_CTX_new());
    // The ciphertext is written in place after the header, and the last 16 bytes receive the tag.
    blob.resize(headerSize + plaintext.size() + kTagSize);
    int finalLength = 0;
    // The IV length is set before key and nonce. The header, then the entropy, are authenticated
    // in the same order unprotect uses, since any other order fails the tag check. GCM's final
    // step writes nothing, so finalLength must stay 0.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        !addAuthenticatedData(context.get(), std::span(blob).first(headerSize), true) ||
        !addAuthenticatedData(context.get(), entropy, true) ||
        !cipherUpdate(context.get(), blob.data() + headerSize, plaintext, true) ||
        EVP_EncryptFinal_ex(context.get(), blob.data() + headerSize + plaintext.size(),
                            &finalLength) != 1 ||
        finalLength != 0 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                            blob.data() + headerSize + plaintext.size()) != 1) {
        throw std::runtime_error(kNotProtected);
    }
    return blob;
}

SecretBytes DataProtection::unprotect(std::span<const std::uint8_t> blob,
                                      std::span<const std::uint8_t> entropy,
                                      std::string* description) {
    const ProtectedBlobView view = parseProtectedBlob(blob);
    // Keeps the size within the int that cipherUpdate passes to OpenSSL.
    if (view.ciphertext.size() > INT_MAX) {
        throw std::runtime_error(kNotValid);
    }
    const SecretBytes master = masterKey(false);
    const SecretBytes key = deriveBlobKey(master, view.salt, infoText(scope_), kNotDecrypted);

    SecretBytes plaintext(view.ciphertext.size());
    CipherContext context(EVP_CIPHER_CTX_new());
    int finalLength = 0;
    std::array<std::uint8_t, kTagSize> tag{};
    // Copied because setting the tag takes a non-const pointer.
    std::copy(view.tag.begin(), view.tag.end(), tag.begin());
    std::uint8_t scratch = 0;  // GCM's final step writes nothing
    // The tag is set before the final step, which checks it against the header, entropy, key and
    // ciphertext. Any mismatch throws, and the partly decrypted plaintext is dropped with the
    // exception.
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), view.nonce.data()) != 1 ||
        !addAuthenticatedData(context.get(), view.header, false) ||
        !addAuthenticatedData(context.get(), entropy, false) ||
        !cipherUpdate(context.get(), plaintext.data(), view.ciphertext, false) ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(), &scratch, &finalLength) != 1) {
        throw std::runtime_error(kNotDecrypted);
    }
    // The description is handed out only after the tag has been verified.
    if (description != nullptr) {
        description->assign(view.description);
    }
    return plaintext;
}

}  // namespace tarvolin::remote
