// The Host's persistent device identity: one file holding the Ed25519 private
// key, protected for the current user on this machine, created on first use.
//
// loadOrCreate is called by the Host's session controller on the user-interface
// thread, once per Host window, before the first connection. Processes of the
// same user serialise on an exclusive lock on the companion ".lock" file, so two
// Hosts started together end with the same key. A new identity is published by
// renaming a finished, flushed staging file that never replaces an existing
// file; an identity file that cannot be read or decrypted is never touched.
//
// Failures throw std::runtime_error (or std::filesystem::filesystem_error when
// the folder cannot be created) with a fixed English text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "relay/device_proof.h"

namespace tarvolin::remote {
class DataProtection;
}

namespace tarvolin::remote::device {

// What the identity file's protection stores and is opened with.
inline constexpr std::string_view kIdentityDescription = "Tarvolin.Remote Host";
inline constexpr std::array<std::uint8_t, 11> kIdentityEntropy{'T', 'V', 'O', 'L', '-', 'H',
                                                               'o', 's', 't', 'I', 'D'};
// Identity files are protected blobs of 1 to 8,192 bytes.
inline constexpr std::uintmax_t kMaxIdentityFileSize = 8192;

// $XDG_DATA_HOME (when absolute) or ~/.local/share, then
// "Tarvolin.Remote/HostDevice.dat". Throws "Device state folder unavailable".
std::filesystem::path defaultIdentityPath();

// Loads the identity at `configuredPath` (the default path when empty), or
// creates and publishes a new one when no file is there. Uses the current
// user's data protection.
std::shared_ptr<const Identity> loadOrCreate(const std::filesystem::path& configuredPath);

// The same with a given data protection; it must outlive the call.
std::shared_ptr<const Identity> loadOrCreate(const std::filesystem::path& configuredPath,
                                             DataProtection& protection);

}  // namespace tarvolin::remote::device
