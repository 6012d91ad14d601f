// Feeds arbitrary byte streams through the relay's frame gate into the frame
// reader. The first four bytes are the gate's limit, the fifth the size of each
// read. Only the reader's documented errors may escape, and no message longer
// than the limit may come out.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

#include "frame_gate.h"
#include "relay/frame_reader.h"
#include "relay/memory_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvolin::remote;
    if (size < 5) {
        return 0;
    }
    const std::uint32_t limit = (std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                 std::uint32_t{data[2]} << 8 | data[3]) %
                                (kMaxPayloadSize + 1);
    MemoryChannel inner;
    inner.readLimit = std::size_t{data[4]} + 1;
    inner.supply(std::span(data + 5, size - 5));
    relay::FrameGate gate;
    gate.setLimit(limit);
    relay::FrameGate::Channel channel(gate, inner);
    FrameReader reader;
    reader.setNamedRequest(data[4] % 2 == 0);
    try {
        for (std::size_t i = 0; i < size + 2; ++i) {
            if (const auto m = reader.readMessage(channel); m && m->payload.size() > limit) {
                __builtin_trap();
            }
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
