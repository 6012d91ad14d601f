/*
 * Pure H.264 helpers: format checks, Annex B start-code and parameter-set scans, and turning a
 * negative library code into an exception.
 */
#include "media/h264_codec.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace tarvolin::remote {

bool isValidEncodeFormat(const EncodeFormat& f) noexcept {
    return f.width >= 64 && f.width <= 2560 && f.width % 2 == 0 && f.height >= 64 &&
           f.height <= 1600 && f.height % 2 == 0 && f.frameRate >= 5 && f.frameRate <= 30;
}

bool startsWithStartCode(std::span<const std::uint8_t> b) noexcept {
    return (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) ||
           (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1);
}

bool containsSequenceParameterSet(std::span<const std::uint8_t> b) noexcept {
    // i + 1 < size ensures the NAL header byte exists; its low 5 bits are the type, and 4-byte
    // start codes match through their last three bytes.
    for (std::size_t i = 2; i + 1 < b.size(); ++i) {
        if (b[i - 2] == 0 && b[i - 1] == 0 && b[i] == 1 && (b[i + 1] & 0x1F) == 7) {
            return true;
        }
    }
    return false;
}

int checkCodecResult(int code, std::string_view step) {
    if (code >= 0) {
        return code;
    }
    char hex[16];
    // Negative codes print as 32-bit two's complement: −22 gives "(0xffffffea)".
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    throw std::runtime_error(std::string(step) + " (0x" + hex + ")");
}

}  // namespace tarvolin::remote
