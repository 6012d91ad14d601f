// The video stream settings a Viewer asks a Host to use, and their bounds. The
// same bounds hold for the profiles file, for every relay message that carries
// stream settings and for the settings the Host gives its encoder, so the value
// type lives here, below all of them. Plain value; no threads involved.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace tarvolin::remote {

struct QualityProfile {
    std::uint16_t width = 0;     // pixels, 64..2560, even
    std::uint16_t height = 0;    // pixels, 64..1600, even
    std::uint32_t bitRate = 0;   // bits per second, 200,000..20,000,000
    std::uint8_t frameRate = 0;  // frames per second, 5..30

    friend bool operator==(const QualityProfile&, const QualityProfile&) = default;
};

inline constexpr std::uint16_t kMinProfileWidth = 64;
inline constexpr std::uint16_t kMaxProfileWidth = 2560;
inline constexpr std::uint16_t kMinProfileHeight = 64;
inline constexpr std::uint16_t kMaxProfileHeight = 1600;
inline constexpr std::uint32_t kMinProfileBitRate = 200'000;
inline constexpr std::uint32_t kMaxProfileBitRate = 20'000'000;
inline constexpr std::uint8_t kMinProfileFrameRate = 5;
inline constexpr std::uint8_t kMaxProfileFrameRate = 30;

constexpr bool isWithinBounds(const QualityProfile& p) noexcept {
    return p.width >= kMinProfileWidth && p.width <= kMaxProfileWidth && p.width % 2 == 0 &&
           p.height >= kMinProfileHeight && p.height <= kMaxProfileHeight && p.height % 2 == 0 &&
           p.bitRate >= kMinProfileBitRate && p.bitRate <= kMaxProfileBitRate &&
           p.frameRate >= kMinProfileFrameRate && p.frameRate <= kMaxProfileFrameRate;
}

inline constexpr std::size_t kQualityProfileCount = 3;
using QualityProfiles = std::array<QualityProfile, kQualityProfileCount>;

// The built-in profiles, in index order.
inline constexpr QualityProfiles kDefaultQualityProfiles{{
    {1280, 720, 1'500'000, 20},
    {1920, 1080, 4'000'000, 25},
    {2560, 1600, 8'000'000, 30},
}};

// The labels shown in the Viewer's quality box, in index order.
inline constexpr std::array<std::string_view, kQualityProfileCount> kQualityProfileLabels{
    "Performans", "Dengeli", "Kalite"};

// The profile every new Viewer session starts with ("Dengeli").
inline constexpr std::size_t kDefaultQualityProfileIndex = 1;

}  // namespace tarvolin::remote
