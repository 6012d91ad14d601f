/*
 * Checks the device identity code against a fixed seed and its independently computed public key,
 * device number and signature, then tests the edges: wrong key and challenge sizes, the mapping
 * from digest to number, proofs with one input changed, and freshly generated seeds. An Identity
 * is built from a 32-byte seed. signChallenge signs a challenge together with a binding, and
 * verifyDeviceProof must accept only a key, challenge, binding and signature that belong together.
 */
#include "relay/device_proof.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvolin::remote::device {
namespace {

// Turns each pair of hex digits into one byte. A trailing unpaired digit is dropped because the
// loop needs i + 1 inside the string, and std::stoi throws on a pair that is not hex.
std::vector<std::uint8_t> fromHex(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

// Passes only when function throws Exception with exactly this text. Returning normally records a
// failure, and an exception of another type is not caught here, so it leaves the helper.
template <typename Exception, typename Function>
void expectThrowText(Function&& function, std::string_view text) {
    try {
        function();
        ADD_FAILURE() << "expected \"" << text << "\"";
    } catch (const Exception& error) {
        EXPECT_EQ(error.what(), text);
    }
}

// The first Ed25519 key of RFC 8032; the number and signature below were
// computed independently of this code.
const auto kSeed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const auto kPublicKey = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
constexpr std::uint32_t kDeviceNumber = 390274913;
const auto kSignature = fromHex(
    "b5f7407360caf8fc08eb97ee01c89a83c63927de6103fa71e0527490da556bdf"
    "90a051fa8a011ef0ba1ae16cdfa2db13d1721da76a245f319ad32689ce799702");

// Fills 32 bytes counting up from first, so sequence(0xa0) runs from a0 to bf. sequence(0xa0) and
// sequence(0xa1) differ in every byte.
std::array<std::uint8_t, 32> sequence(std::uint8_t first) {
    std::array<std::uint8_t, 32> bytes{};
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

TEST(DeviceProof, KnownKeyGivesItsPublicKeyNumberAndSignature) {
    // Two identities built from one seed must agree, so the key, number and signature depend on
    // the seed alone.
    const Identity first(kSeed);
    const Identity second(kSeed);
    const auto challenge = sequence(0x00);
    const auto binding = sequence(0xa0);

    const auto publicKey = first.publicKey();
    EXPECT_EQ(std::vector<std::uint8_t>(publicKey.begin(), publicKey.end()), kPublicKey);
    EXPECT_EQ(second.publicKey(), publicKey);
    EXPECT_EQ(first.deviceNumber(), kDeviceNumber);
    EXPECT_EQ(second.deviceNumber(), kDeviceNumber);
    // The free function derives the same number from the public key bytes alone, without an
    // Identity.
    EXPECT_EQ(deviceNumber(kPublicKey), kDeviceNumber);

    const auto signature = first.signChallenge(challenge, binding);
    EXPECT_EQ(std::vector<std::uint8_t>(signature.begin(), signature.end()), kSignature);
    EXPECT_TRUE(verifyDeviceProof(kPublicKey, challenge, binding, signature));
}

TEST(DeviceProof, NumberDerivationCoversTheWholeNineDigitRange) {
    std::array<std::uint8_t, 32> digest{};
    // An all-zero digest maps to 100,000,000, the smallest nine-digit number.
    EXPECT_EQ(deviceNumberFromDigest(digest), 100'000'000u);
    std::fill_n(digest.begin(), 8, 0xff);
    // 209,551,615 − 100,000,000 = 109,551,615, which equals (2^64 − 1) mod 900,000,000. The
    // expectations therefore match reading the first eight bytes as a 64-bit value, reducing it
    // modulo 900,000,000 and adding 100,000,000.
    EXPECT_EQ(deviceNumberFromDigest(digest), 209'551'615u);
    // Only the first eight bytes count.
    std::fill(digest.begin() + 8, digest.end(), 0x5a);
    EXPECT_EQ(deviceNumberFromDigest(digest), 209'551'615u);
}

TEST(DeviceProof, RefusesKeysOfTheWrongSize) {
    // The sizes tried are empty, one short, one long and 64. The constructor and deviceNumber must
    // each throw runtime_error, each with its own text.
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        const std::vector<std::uint8_t> bytes(size, 7);
        expectThrowText<std::runtime_error>([&] { Identity identity(bytes); },
                                            "Device key could not be opened");
        expectThrowText<std::runtime_error>([&] { deviceNumber(bytes); },
                                            "Device address could not be derived");
    }
}

TEST(DeviceProof, RefusesChallengesThatAreNot32Bytes) {
    const Identity identity(kSeed);
    const auto binding = sequence(0xa0);
    // signChallenge throws invalid_argument for any challenge length other than 32.
    // verifyDeviceProof below returns false for wrong sizes instead.
    for (std::size_t size : {0u, 31u, 33u}) {
        const std::vector<std::uint8_t> challenge(size, 1);
        expectThrowText<std::invalid_argument>([&] { identity.signChallenge(challenge, binding); },
                                               "Invalid device challenge size");
    }
}

TEST(DeviceProof, ProofHoldsOnlyForItsOwnKeyChallengeAndBinding) {
    const Identity identity(kSeed);
    const auto challenge = sequence(0x00);
    const auto binding = sequence(0xa0);
    const auto otherBinding = sequence(0xa1);
    const auto signature = identity.signChallenge(challenge, binding);

    // The same challenge over another TLS session signs differently.
    const auto otherSignature = identity.signChallenge(challenge, otherBinding);
    EXPECT_NE(signature, otherSignature);
    EXPECT_TRUE(verifyDeviceProof(kPublicKey, challenge, otherBinding, otherSignature));

    std::array<std::uint8_t, 32> otherSeed{};
    otherSeed.fill(3);
    const auto otherKey = Identity(otherSeed).publicKey();
    auto flipped = signature;
    // Byte 40 lies in the second 32-byte half of the 64-byte signature, and one flipped bit there
    // must be enough to fail verification.
    flipped[40] ^= 0x01;
    const std::vector<std::uint8_t> shortSignature(signature.begin(), signature.end() - 1);
    const std::vector<std::uint8_t> longChallenge(33, 0);
    const auto otherChallenge = sequence(0x01);

    struct Case {
        const char* name;
        std::span<const std::uint8_t> publicKey, challenge, binding, signature;
    };
    // Each case changes exactly one input of the valid proof. The size mismatches (a 63-byte
    // signature, a 33-byte challenge, a 31-byte key) must give false rather than an exception. The
    // spans point at locals that outlive the loop.
    const Case cases[] = {
        {"other key", otherKey, challenge, binding, signature},
        {"other challenge", kPublicKey, otherChallenge, binding, signature},
        {"other binding", kPublicKey, challenge, otherBinding, signature},
        {"flipped bit", kPublicKey, challenge, binding, flipped},
        {"short signature", kPublicKey, challenge, binding, shortSignature},
        {"long challenge", kPublicKey, longChallenge, binding, signature},
        {"short key", std::span(kPublicKey).first(31), challenge, binding, signature},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(verifyDeviceProof(c.publicKey, c.challenge, c.binding, c.signature)) << c.name;
    }
}

TEST(DeviceProof, FreshKeyMaterialMakesWorkingDistinctKeys) {
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    freshKeyMaterial(a);
    freshKeyMaterial(b);
    // Two draws of 32 bytes must differ, which shows that freshKeyMaterial writes into the buffer
    // each time.
    EXPECT_NE(a, b);
    const Identity identity(a);
    const auto challenge = sequence(9);
    const auto binding = sequence(90);
    EXPECT_TRUE(verifyDeviceProof(identity.publicKey(), challenge, binding,
                                  identity.signChallenge(challenge, binding)));
    const auto number = identity.deviceNumber();
    EXPECT_GE(number, 100'000'000u);
    EXPECT_LE(number, 999'999'999u);
}

}  // namespace
}  // namespace tarvolin::remote::device
