// The Host's device identity and the proof that binds it to one TLS connection.
//
// An `Identity` holds one Ed25519 private key. The identity store creates it,
// the Host's session controller keeps it for the lifetime of the Host window,
// and the Host's mailbox holds a reference for each connection, so it is shared
// as `std::shared_ptr<const Identity>`. It never changes after construction and
// may be used from any thread: every signature uses its own signing context.
//
// The proof signs the fixed proof context, the Relay's 32-byte challenge and
// the 32-byte channel binding exported from the TLS session, in that order.
// `verifyDeviceProof` is the Relay's side of the same check.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "relay/protocol_constants.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace tarvolin::remote::device {

using DevicePublicKey = std::array<std::uint8_t, kDevicePublicKeySize>;
using DeviceSignature = std::array<std::uint8_t, kDeviceSignatureSize>;

class Identity final {
  public:
    // From the 32 raw private-key bytes (Ed25519 seed form). The bytes are copied
    // into the key object; the caller zeroes its own buffer. Throws
    // std::runtime_error "Device key could not be opened".
    explicit Identity(std::span<const std::uint8_t> privateKey);
    ~Identity();
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    // Throws std::runtime_error "Device public key could not be exported".
    DevicePublicKey publicKey() const;
    // The nine-digit number derived from publicKey(); throws as publicKey() does,
    // or "Device address could not be derived".
    std::uint32_t deviceNumber() const;
    // Signs context + challenge + binding. A challenge of any size but 32 throws
    // std::invalid_argument "Invalid device challenge size" before anything is
    // signed; a signing failure throws std::runtime_error "Device challenge could
    // not be signed".
    DeviceSignature signChallenge(std::span<const std::uint8_t> challenge,
                                  std::span<const std::uint8_t, kChannelBindingSize> binding) const;

  private:
    struct KeyDeleter {
        void operator()(EVP_PKEY* key) const noexcept;
    };
    std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
};

// The device number of a public key: the first eight bytes of its SHA-256 digest
// as a big-endian integer v, then (v mod 900,000,000) + 100,000,000. Throws
// std::runtime_error "Device address could not be derived" when the key is not
// 32 bytes or the digest fails.
std::uint32_t deviceNumber(std::span<const std::uint8_t> publicKey);

// The second half of that derivation, from a SHA-256 digest.
std::uint32_t deviceNumberFromDigest(std::span<const std::uint8_t, 32> digest) noexcept;

// Fills `key` with fresh private-key material from the cryptographic random
// generator. Throws std::runtime_error "Device random generation failed".
void freshKeyMaterial(std::span<std::uint8_t, kDevicePrivateKeySize> key);

// The 95 signed bytes: proof context, challenge, channel binding.
std::array<std::uint8_t, kDeviceProofMessageSize> deviceProofMessage(
    std::span<const std::uint8_t, kDeviceChallengeSize> challenge,
    std::span<const std::uint8_t, kChannelBindingSize> binding) noexcept;

// The Relay's check of a proof: true only when every part has its exact size
// and `signature` is a valid Ed25519 signature by `publicKey` over the proof
// message of `challenge` and `binding`. Never throws.
bool verifyDeviceProof(std::span<const std::uint8_t> publicKey,
                       std::span<const std::uint8_t> challenge,
                       std::span<const std::uint8_t> binding,
                       std::span<const std::uint8_t> signature) noexcept;

}  // namespace tarvolin::remote::device
