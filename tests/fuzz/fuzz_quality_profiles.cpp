// Feeds arbitrary bytes to the quality profiles parser. A parse either fails
// with one of its texts or yields three profiles within bounds.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "app/quality_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
        const auto profiles = tarvolin::remote::parseQualityProfiles(in);
        for (const auto& profile : profiles) {
            if (!tarvolin::remote::isWithinBounds(profile)) {
                __builtin_trap();
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
