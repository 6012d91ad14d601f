// Feeds arbitrary bytes to the H.264 decoder as access units. The input is
// split at each 0xFF 0xFE 0xFD marker into units given in order to one
// decoder; every unit is either refused with one of the decoder's texts or
// decoded into pictures of exactly the announced size.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "media/h264_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvolin::remote;
    const EncodeFormat format{64, 64, 10};
    auto decoder = createDecoder(format);
    std::size_t start = 0;
    std::int64_t t = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        const bool marker =
            i + 3 <= size && data[i] == 0xFF && data[i + 1] == 0xFE && data[i + 2] == 0xFD;
        if (!marker && i != size) {
            continue;
        }
        AccessUnit unit{t, std::vector<std::uint8_t>(data + start, data + i)};
        t += 100'000;
        start = i + 3;
        try {
            if (decoder->submitAccessUnit(unit)) {
                while (auto picture = decoder->receiveFrame()) {
                    if ((*picture)->width() != format.width ||
                        (*picture)->height() != format.height) {
                        __builtin_trap();
                    }
                }
            }
        } catch (const std::runtime_error&) {
            // A refused unit or a decoder error: this decoder is discarded.
            decoder = createDecoder(format);
        }
        if (i != size) {
            i += 2;
        }
    }
    return 0;
}
