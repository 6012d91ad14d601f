// The gate that refuses a frame announcing more than a connection may send,
// before the frame reader allocates its payload.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_gate.h"
#include "relay/frame_reader.h"
#include "relay/framing.h"
#include "relay/memory_channel.h"
#include "relay/messages.h"

namespace tarvolin::remote::relay {
namespace {

// Checks that FrameGate, placed between a MemoryChannel and FrameReader through
// FrameGate::Channel, passes whole frames whose announced payload fits the gate's limit. At the
// first header that is over the limit, it stops the reader with an exception and leaves that
// frame's payload unread in the channel. The limit is checked against each header as it is read,
// so a limit changed between messages applies from the next frame on.
std::vector<std::uint8_t> frame(const RelayMessage& m) {
    return encodeFrame(m);
}

TEST(FrameGate, PassesFramesWithinTheLimitAndRefusesTheFirstHeaderBeyondIt) {
    struct Case {
        const char* name;
        std::size_t readLimit;  // bytes per read, to split headers and payloads
    };
    // Three-byte reads split headers and payloads across several reads, so the refusal is also
    // shown when a header arrives in pieces.
    const Case cases[] = {{"whole reads", 1 << 20}, {"three bytes a read", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryChannel inner;
        inner.readLimit = c.readLimit;
        const std::vector<std::uint8_t> small(60, 7);
        for (const auto& bytes :
             {frame(encode(Heartbeat{1})),
              frame(encode(ConnectRequest{
                  123'456'789, 5, {1280, 720, 4'000'000, 30}, std::string(40, 'a')})),
              frame(encode(VideoAccessUnit{1, small}, 9)),
              frame(encode(VideoAccessUnit{2, std::vector<std::uint8_t>(200, 1)}, 9))}) {
            inner.supply(bytes);
        }
        FrameGate gate;
        // A video unit's payload is its data plus 8 bytes (70 000 becomes 70 008 in the next
        // test), so the 60-byte unit gives 68 and passes, while the 200-byte unit gives 208 and is
        // refused.
        gate.setLimit(177);
        FrameGate::Channel channel(gate, inner);
        FrameReader reader;
        reader.setNamedRequest(true);
        std::vector<std::uint8_t> types;
        std::string error;
        try {
            // readMessage can return nothing while a frame is only partly read, so the loop keeps
            // calling it; the bound of 1000 ends the loop if the gate never throws.
            for (int i = 0; i < 1000 && types.size() < 4; ++i) {
                if (auto m = reader.readMessage(channel)) {
                    types.push_back(m->type);
                }
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Only the first three frames come through, in the order they were supplied.
        EXPECT_EQ(types, (std::vector<std::uint8_t>{12, 5, 17}));
        EXPECT_EQ(error,
                  "TLS receive ended: frame larger than this connection may send now (at most "
                  "177 bytes)");
        // The refused frame's payload was never read.
        EXPECT_EQ(inner.unread(), 8u + 200u);
    }
}

TEST(FrameGate, ARaisedLimitAppliesToTheNextHeader) {
    MemoryChannel inner;
    inner.supply(frame(encode(Heartbeat{1})));
    inner.supply(frame(encode(VideoAccessUnit{2, std::vector<std::uint8_t>(70'000, 1)}, 9)));
    FrameGate gate;
    gate.setLimit(177);
    FrameGate::Channel channel(gate, inner);
    FrameReader reader;
    ASSERT_TRUE(reader.readMessage(channel));
    // Raised after the first message and before the next header is read, so the 70 008-byte
    // payload that 177 would refuse is accepted.
    gate.setLimit(kMaxPayloadSize);
    std::optional<RelayMessage> video;
    // Each call may deliver only part of the large frame, so the loop repeats until a whole
    // message comes back.
    for (int i = 0; i < 100 && !video; ++i) {
        video = reader.readMessage(channel);
    }
    ASSERT_TRUE(video);
    EXPECT_EQ(video->payload.size(), 70'008u);
}

}  // namespace
}  // namespace tarvolin::remote::relay
