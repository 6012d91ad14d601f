// Encryption of what the programs keep on disk, bound to one user on one
// machine: the identity file, the directory file and the transfer journal.
//
// protect() turns a plaintext into an opaque blob; unprotect() gives it back
// only for the same user, on the same machine, with the same entropy bytes, and
// only if not one bit of the blob changed. The description is stored in the
// blob in the clear (authenticated, not secret).
//
// The secret behind it is a per-user master key of 32 random bytes in the key
// folder (protection.key, mode 0600, in a folder of mode 0700), created on the
// first protect() under a lock so that concurrent processes agree on one key.
// A key file that is a link, is not owned by the effective user or grants any
// group or other access is refused and never replaced. The folder is kept apart from the
// data folders, so copying data alone never carries the key.
//
// Each blob: version byte 1, 16-byte salt, 12-byte nonce, 16-bit big-endian
// description length, the UTF-8 description, the AES-256-GCM ciphertext and its
// 16-byte tag. The blob key is HKDF-SHA-256 of the master key with the salt and
// an info text naming the machine id and the user id; the header and the
// entropy are authenticated data.
//
// An object holds no secret between calls and may be used from any thread.
// Failures throw std::runtime_error with a fixed English text. protect and
// unprotect are virtual so that a store can be handed a wrapping implementation;
// this class is the whole implementation on this platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_bytes.h"

namespace tarvolin::remote {

struct DataProtectionScope {
    // Holds protection.key and its lock file; created with mode 0700 when missing.
    std::filesystem::path keyFolder;
    // Bind every blob to this machine and this user.
    std::string machineId;
    std::uint32_t userId = 0;
};

// The parts of a blob, viewing the blob's own bytes.
struct ProtectedBlobView {
    std::span<const std::uint8_t> header;  // version to description, the authenticated header
    std::span<const std::uint8_t> salt;
    std::span<const std::uint8_t> nonce;
    std::string_view description;
    std::span<const std::uint8_t> ciphertext;
    std::span<const std::uint8_t> tag;
};

// Splits a blob into its parts; throws std::runtime_error "Protected data is not
// valid" when it is truncated, of another version or its description is not
// UTF-8.
ProtectedBlobView parseProtectedBlob(std::span<const std::uint8_t> blob);

class DataProtection {
  public:
    // The scope of this process's user: the key folder "Tarvolin.Remote" under
    // $XDG_CONFIG_HOME (an absolute path) or else ~/.config, the machine id of
    // /etc/machine-id (or /var/lib/dbus/machine-id), the effective user id.
    // Throws "Data protection key folder unavailable" or "Machine id unavailable".
    static DataProtectionScope currentUserScope();

    explicit DataProtection(DataProtectionScope scope);
    virtual ~DataProtection();
    DataProtection(const DataProtection&) = delete;
    DataProtection& operator=(const DataProtection&) = delete;

    // Creates the master key when there is none. Throws "Data protection key
    // unavailable" or "Data could not be protected".
    virtual std::vector<std::uint8_t> protect(std::span<const std::uint8_t> plaintext,
                                              std::string_view description,
                                              std::span<const std::uint8_t> entropy);

    // Never creates a key. Throws "Protected data is not valid", "Data
    // protection key unavailable" or "Protected data could not be decrypted"
    // (another user, machine, key or entropy, or a changed blob). `description`,
    // when given, receives the stored description.
    virtual SecretBytes unprotect(std::span<const std::uint8_t> blob,
                                  std::span<const std::uint8_t> entropy,
                                  std::string* description = nullptr);

  private:
    SecretBytes masterKey(bool create) const;

    DataProtectionScope scope_;
};

}  // namespace tarvolin::remote
