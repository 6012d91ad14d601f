// Feeds an arbitrary byte stream to the frame reader, in chunks of a size the
// input chooses. Every message the reader returns must be valid and must encode
// back to the bytes it was read from; anything else may only end in one of the
// reader's own errors.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "relay/frame_reader.h"
#include "relay/framing.h"
#include "relay/memory_channel.h"

using namespace tarvolin::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    MemoryChannel channel;
    channel.readLimit = std::size_t{data[1]} + 1;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);
    channel.supply(stream);
    FrameReader reader;
    reader.setNamedRequest((data[0] & 1) != 0);
    std::size_t consumed = 0;
    try {
        for (int polls = 0; polls < 100'000 && channel.unread() > 0; ++polls) {
            if (auto message = reader.readMessage(channel)) {
                const std::vector<std::uint8_t> frame = encodeFrame(*message);
                if (!isValid(*message) || frame.empty() ||
                    !std::equal(frame.begin(), frame.end(), stream.begin() + consumed)) {
                    __builtin_trap();
                }
                consumed += frame.size();
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
