/*
 * Keeps the Host's Ed25519 device key in an OpenSSL key object, exports its public half and
 * derives the nine-digit device number from that key's SHA-256 digest. Signing and verification
 * both build the same message with deviceProofMessage(), so the two sides agree byte for byte.
 * Every OpenSSL object is owned by a unique_ptr with its matching free function, so each throw or
 * early return releases it.
 */
#include "relay/device_proof.h"

#include <algorithm>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/byte_reader.h"

namespace tarvolin::remote::device {
namespace {

struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

}  // namespace

void Identity::KeyDeleter::operator()(EVP_PKEY* key) const noexcept {
    EVP_PKEY_free(key);
}

Identity::Identity(std::span<const std::uint8_t> privateKey) {
    // A key of the wrong size never reaches OpenSSL: key_ stays null, and the same error is thrown
    // as for bytes that OpenSSL rejects.
    if (privateKey.size() == kDevicePrivateKeySize) {
        key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(),
                                                privateKey.size()));
    }
    if (!key_) {
        throw std::runtime_error("Device key could not be opened");
    }
}

Identity::~Identity() = default;

DevicePublicKey Identity::publicKey() const {
    DevicePublicKey result{};
    // length is in-out: it carries the buffer size in and the exported size out, and the export
    // counts only when both match.
    std::size_t length = result.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), result.data(), &length) != 1 ||
        length != result.size()) {
        throw std::runtime_error("Device public key could not be exported");
    }
    return result;
}

std::uint32_t Identity::deviceNumber() const {
    return device::deviceNumber(publicKey());
}

DeviceSignature Identity::signChallenge(
    std::span<const std::uint8_t> challenge,
    std::span<const std::uint8_t, kChannelBindingSize> binding) const {
    if (challenge.size() != kDeviceChallengeSize) {
        throw std::invalid_argument("Invalid device challenge size");
    }
    const auto message = deviceProofMessage(challenge.first<kDeviceChallengeSize>(), binding);
    DeviceSignature signature{};
    std::size_t length = signature.size();
    // Ed25519 signs in one shot without a separate digest, hence the null digest at init and a
    // single EVP_DigestSign over the whole message. A new context per call lets one Identity sign
    // from several threads.
    MdContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
            1 ||
        length != signature.size()) {
        throw std::runtime_error("Device challenge could not be signed");
    }
    return signature;
}

std::uint32_t deviceNumberFromDigest(std::span<const std::uint8_t, 32> digest) noexcept {
    const std::uint64_t v = loadU64(digest.data());
    // Example: v = 5 gives 100,000,005, and v = 900,000,005 gives the same. The result always lies
    // between 100,000,000 and 999,999,999.
    return static_cast<std::uint32_t>(v % 900'000'000u + 100'000'000u);
}

std::uint32_t deviceNumber(std::span<const std::uint8_t> publicKey) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    unsigned int length = 0;
    if (publicKey.size() != kDevicePublicKeySize ||
        EVP_Digest(publicKey.data(), publicKey.size(), digest.data(), &length, EVP_sha256(),
                   nullptr) != 1 ||
        length != digest.size()) {
        throw std::runtime_error("Device address could not be derived");
    }
    return deviceNumberFromDigest(digest);
}

void freshKeyMaterial(std::span<std::uint8_t, kDevicePrivateKeySize> key) {
    // The int cast is exact, because the span has a small fixed size.
    if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw std::runtime_error("Device random generation failed");
    }
}

std::array<std::uint8_t, kDeviceProofMessageSize> deviceProofMessage(
    std::span<const std::uint8_t, kDeviceChallengeSize> challenge,
    std::span<const std::uint8_t, kChannelBindingSize> binding) noexcept {
    std::array<std::uint8_t, kDeviceProofMessageSize> message{};
    // Each copy returns the end of what it wrote, so the three parts lie back to back.
    auto out = std::copy(kDeviceProofContext.begin(), kDeviceProofContext.end(), message.begin());
    out = std::copy(challenge.begin(), challenge.end(), out);
    std::copy(binding.begin(), binding.end(), out);
    return message;
}

bool verifyDeviceProof(std::span<const std::uint8_t> publicKey,
                       std::span<const std::uint8_t> challenge,
                       std::span<const std::uint8_t> binding,
                       std::span<const std::uint8_t> signature) noexcept {
    // Sizes are checked first, which makes the first<> conversions below valid and turns bad input
    // into false instead of a throw.
    if (publicKey.size() != kDevicePublicKeySize || challenge.size() != kDeviceChallengeSize ||
        binding.size() != kChannelBindingSize || signature.size() != kDeviceSignatureSize) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
        &EVP_PKEY_free);
    MdContext context(EVP_MD_CTX_new());
    if (!key || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    const auto message = deviceProofMessage(challenge.first<kDeviceChallengeSize>(),
                                            binding.first<kChannelBindingSize>());
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

}  // namespace tarvolin::remote::device
