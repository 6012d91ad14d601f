// Constants that the Host, the Viewer and the Relay server must share byte for
// byte. Changing any of them breaks every deployed peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvolin::remote {

// The TLS exporter label of the channel binding that a device proof signs
// (34 ASCII bytes, no context).
inline constexpr std::string_view kDeviceExporterLabel = "EXPORTER-tarvolin-remote-device-v1";
static_assert(kDeviceExporterLabel.size() == 34);

// The text a device proof signs first: product, purpose and version of the
// proof (31 ASCII bytes, no terminator).
inline constexpr std::string_view kDeviceProofContext = "Tarvolin.Remote device proof v1";
static_assert(kDeviceProofContext.size() == 31);

inline constexpr std::size_t kDeviceChallengeSize = 32;
inline constexpr std::size_t kChannelBindingSize = 32;
inline constexpr std::size_t kDevicePublicKeySize = 32;
inline constexpr std::size_t kDevicePrivateKeySize = 32;
inline constexpr std::size_t kDeviceSignatureSize = 64;
inline constexpr std::size_t kDeviceProofMessageSize =
    kDeviceProofContext.size() + kDeviceChallengeSize + kChannelBindingSize;
static_assert(kDeviceProofMessageSize == 95);

// The application protocol a Relay selects when it carries operator names.
inline constexpr std::string_view kNamedRequestProtocol = "tarvolin-remote/1-named-request";

}  // namespace tarvolin::remote
