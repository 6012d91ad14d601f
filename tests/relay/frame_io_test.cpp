/*
 * Drives FrameReader and FrameWriter against an in-memory channel whose reads and writes can be
 * split, capped, blocked or failed. The tests cover incremental framing, per-call read and write
 * caps, queue limits, cancellation and error texts. readMessage is polled and returns an empty
 * optional until a whole frame has arrived. queueMessage accepts a message and repeated flush
 * calls drain the queue. The write test feeds the writer's output back through a reader, so both
 * sides must agree on the byte format.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/frame_reader.h"
#include "relay/frame_writer.h"
#include "relay/framing.h"
#include "relay/memory_channel.h"
#include "relay/messages.h"

namespace tarvolin::remote {
namespace {

using Bytes = std::vector<std::uint8_t>;
// 3,145,728 = 3 × 1,048,576 bytes is the writer's byte cap in these tests, and kFrameLimit caps
// the number of queued frames.
constexpr std::size_t kByteLimit = 3'145'728;
constexpr std::size_t kFrameLimit = 128;

// Polls until readMessage yields nothing, so every complete frame in the channel is consumed
// first. Returns the runtime_error text, or "(no error)" when reading simply stalls.
std::string readError(MemoryChannel& channel, FrameReader& reader) {
    try {
        while (reader.readMessage(channel)) {
        }
        return "(no error)";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// The encoded payload is size + 8 bytes, so the frame is 20 + size + 8. The writer tests rely on
// this to reach exact byte totals.
RelayMessage videoUnit(std::uint64_t sessionId, std::size_t size, std::uint8_t fill = 0x55) {
    const Bytes data(size, fill);
    return encode(VideoAccessUnit{1, data}, sessionId);
}

TEST(FrameReader, HeaderSplitOverTwoReadsGivesTheSameMessage) {
    const Bytes frame = encodeFrame(encode(HeartbeatReply{77}));
    MemoryChannel channel;
    FrameReader reader;
    // Seven bytes cannot complete the 20-byte header. midFrame reports the partial state that must
    // survive until the next call.
    channel.supply(std::span(frame).first(7));
    EXPECT_FALSE(reader.readMessage(channel));
    EXPECT_TRUE(reader.midFrame());
    // Bytes 7 to 19 finish the header, and the 8-byte payload starts at byte 20.
    channel.supply(std::span(frame).subspan(7, 13));
    EXPECT_FALSE(reader.readMessage(channel));  // header done, payload not there yet
    channel.supply(std::span(frame).subspan(20));
    auto message = reader.readMessage(channel);
    ASSERT_TRUE(message);
    EXPECT_EQ(decodeAs<HeartbeatReply>(*message).sequence, 77u);
    EXPECT_EQ(reader.bytesReceived(), frame.size());
    EXPECT_FALSE(reader.midFrame());
}

TEST(FrameReader, PayloadArrivingOverThreePollsIsReturnedByTheThird) {
    const Bytes frame = encodeFrame(encode(HeartbeatReply{5}));
    MemoryChannel channel;
    FrameReader reader;
    // 23 bytes give the header and 3 of the 8 payload bytes. The next supply brings the total to
    // 26, and the last supply adds the final two bytes.
    channel.supply(std::span(frame).first(23));
    EXPECT_FALSE(reader.readMessage(channel));
    channel.supply(std::span(frame).subspan(23, 3));
    EXPECT_FALSE(reader.readMessage(channel));
    channel.supply(std::span(frame).subspan(26));
    EXPECT_TRUE(reader.readMessage(channel));
}

TEST(FrameReader, ReadsAtMostOneHeaderAndThirtyTwoPayloadReadsPerCall) {
    const Bytes frame = encodeFrame(encode(DeviceProof{}));
    MemoryChannel channel;
    channel.supply(frame);
    // The DeviceProof frame is 20 + 64 bytes. The counts show one read for the header and one byte
    // per later read. The first call makes 1 + 32 reads and leaves 32 payload bytes, and the
    // second call's 32 reads (65 in all) finish them.
    channel.readPlan = {20};
    channel.readLimit = 1;
    FrameReader reader;
    EXPECT_FALSE(reader.readMessage(channel));
    EXPECT_EQ(channel.readCalls, 33);
    EXPECT_TRUE(reader.readMessage(channel));
    EXPECT_EQ(channel.readCalls, 65);
    // Two frames in the buffer: one call returns one message.
    channel.readLimit = SIZE_MAX;
    channel.supply(frame);
    channel.supply(frame);
    EXPECT_TRUE(reader.readMessage(channel));
    // Exactly one frame is left over, so the reader takes no bytes beyond the frame it is
    // assembling.
    EXPECT_EQ(channel.unread(), frame.size());
}

TEST(FrameReader, LargestClipboardFrameIsReadAndOneByteMoreIsRefusedAtTheHeader) {
    // Six bytes go to the entry count, the format and the 4-byte length, so the payload is exactly
    // 2,097,152 bytes, the largest this type allows.
    const Bytes data(2'097'152 - 6, 'x');
    const Bytes frame = encodeFrame(encode(ClipboardData{{{1, data}}}, 3));
    ASSERT_EQ(frame.size(), 20u + 2'097'152u);
    MemoryChannel channel;
    channel.supply(frame);
    FrameReader reader;
    std::optional<RelayMessage> message;
    while (!message) {
        message = reader.readMessage(channel);
    }
    EXPECT_EQ(message->payload.size(), 2'097'152u);

    std::array<std::uint8_t, 20> tooLarge{};
    // The oversized length is refused from the header alone, before any payload bytes are
    // supplied.
    encodeHeader(19, 3, 2'097'153, tooLarge);
    channel.supply(tooLarge);
    EXPECT_EQ(readError(channel, reader), "Invalid protocol header");
}

TEST(FrameReader, FailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        Bytes input;
        bool named;
        bool fail;
        std::string detail;
        std::string error;
    };
    // Setting the last payload byte to 1 keeps the header valid but breaks a content rule
    // (permission byte 1 is refused in messages_test), so the error is raised once the payload has
    // arrived.
    Bytes badPermission = encodeFrame(encode(ClipboardPermission{true}, 4));
    badPermission.back() = 1;
    std::array<std::uint8_t, 20> offer{};
    // A type-6 header with a nonzero length needs the named-request protocol, so it is refused
    // even though no payload is supplied.
    encodeHeader(6, 4, 20, offer);
    Bytes namedRequest =
        encodeFrame(encode(ConnectRequest{123'456'789, 1, {640, 480, 500'000, 10}, "Ali"}));
    Bytes garbage(20, 0xAB);
    // Read failures append the channel's detail after ": ", and the last case shows a
    // 300-character detail cut to 191 characters.
    const Case cases[] = {
        {"bad magic", garbage, false, false, "", "Invalid protocol header"},
        {"content rule", badPermission, false, false, "", "Invalid protocol payload"},
        {"named offer without protocol", Bytes(offer.begin(), offer.end()), false, false, "",
         "Invalid protocol header"},
        {"named request without protocol", namedRequest, false, false, "",
         "Invalid protocol header"},
        {"named request with protocol", namedRequest, true, false, "", "(no error)"},
        {"read failure", {}, false, true, "", "TLS receive ended"},
        {"read failure with detail",
         {},
         false,
         true,
         "error:0A000126:SSL routines::unexpected eof",
         "TLS receive ended: error:0A000126:SSL routines::unexpected eof"},
        {"long detail is cut",
         {},
         false,
         true,
         std::string(300, 'd'),
         "TLS receive ended: " + std::string(191, 'd')},
    };
    for (const Case& c : cases) {
        MemoryChannel channel;
        channel.supply(c.input);
        channel.failReads = c.fail;
        channel.failureText = c.detail;
        FrameReader reader;
        reader.setNamedRequest(c.named);
        EXPECT_EQ(readError(channel, reader), c.error) << c.name;
    }
}

TEST(FrameWriter, QueueLimitsCountFramesAndBytes) {
    // One limit is tested at a time. 128 Heartbeat frames of 28 bytes stay far below the byte cap,
    // and the 129th is refused by returning false, not by throwing.
    FrameWriter writer(kByteLimit, kFrameLimit);
    for (int i = 0; i < 127; ++i) {
        ASSERT_TRUE(writer.queueMessage(encode(Heartbeat{1})));
    }
    EXPECT_TRUE(writer.queueMessage(encode(Heartbeat{2})));  // the 128th
    EXPECT_FALSE(writer.queueMessage(encode(Heartbeat{3})));
    EXPECT_EQ(writer.framesQueued(), 128u);
    EXPECT_EQ(writer.bytesQueued(), 128u * 28);

    // Bytes: three 1 MiB video frames fit, a fourth would pass 3 MiB.
    FrameWriter bytes(kByteLimit, kFrameLimit);
    // 1,048,568 bytes of video give a 1,048,576-byte payload and a 1,048,596-byte frame.
    const std::size_t unit = 1'048'576 - 8;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(bytes.queueMessage(videoUnit(1, unit)));
    }
    EXPECT_EQ(bytes.bytesQueued(), 2 * (20 + 1'048'576u));
    // 3,145,728 - 2,097,192 = 1,048,536 bytes left: a 1,048,516-byte payload fits exactly.
    EXPECT_FALSE(bytes.queueMessage(videoUnit(1, 1'048'516 - 8 + 1)));
    EXPECT_TRUE(bytes.queueMessage(videoUnit(1, 1'048'516 - 8)));
    EXPECT_EQ(bytes.bytesQueued(), kByteLimit);
    // The cap is inclusive: the queue may hold exactly kByteLimit bytes, and after that even a
    // 28-byte frame is refused.
    EXPECT_FALSE(bytes.queueMessage(encode(Heartbeat{1})));
}

TEST(FrameWriter, RefusesNamedPayloadsWithoutTheProtocolAndInvalidMessages) {
    // Uses a fresh writer for each call. "full" would mean queueMessage returned false, while
    // protocol and validity problems come back as runtime_error texts.
    const auto errorOf = [](RelayMessage m, bool named) -> std::string {
        FrameWriter writer(kByteLimit, kFrameLimit);
        writer.setNamedRequest(named);
        try {
            return writer.queueMessage(std::move(m)) ? "queued" : "full";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
    };
    const StreamParameters s{640, 480, 500'000, 10};
    EXPECT_EQ(errorOf(encode(ConnectRequest{123'456'789, 1, s, {}}), false), "queued");
    EXPECT_EQ(errorOf(encode(ConnectRequest{123'456'789, 1, s, "A"}), false),
              "Named request protocol was not negotiated");
    EXPECT_EQ(errorOf(encode(ConnectRequest{123'456'789, 1, s, "A"}), true), "queued");
    EXPECT_EQ(errorOf(encode(SessionOffer{"A"}, 3), false),
              "Named request protocol was not negotiated");
    EXPECT_EQ(errorOf(encode(SessionOffer{}, 3), false), "queued");
    // Heartbeat must not carry a session id, so session 3 makes the message invalid. Invalid
    // messages throw instead of being treated as a full queue.
    EXPECT_EQ(errorOf(encode(Heartbeat{1}, 3), false), "Invalid outbound message");
    EXPECT_EQ(errorOf(encode(MonitorList{1, 1, 0, {MonitorEntry{}}}, 3), false),
              "Invalid outbound message");
}

TEST(FrameWriter, WritesFramesInOrderThroughPartialWritesAndWouldBlock) {
    FrameWriter writer(kByteLimit, kFrameLimit);
    std::vector<RelayMessage> sent;
    sent.push_back(encode(Heartbeat{1}));
    sent.push_back(videoUnit(9, 10'000, 0x11));
    sent.push_back(encode(EndSession{}, 9));
    sent.push_back(videoUnit(9, 70'000, 0x22));
    Bytes expected;
    for (const RelayMessage& m : sent) {
        const Bytes f = encodeFrame(m);
        expected.insert(expected.end(), f.begin(), f.end());
        // clone leaves sent untouched for the byte and reader comparisons below.
        ASSERT_TRUE(writer.queueMessage(m.clone()));
    }
    MemoryChannel channel;
    // Each write takes at most 1000 bytes, and the first write would block. The frames total 28 +
    // 10,028 + 20 + 70,028 = 80,104 bytes, which needs at least 81 writes and so, at 32 writes per
    // flush, at least three flushes.
    channel.writeLimit = 1000;
    channel.blockedWrites = 1;
    writer.flush(channel);  // blocked at once
    EXPECT_TRUE(writer.writeBlocked());
    EXPECT_EQ(channel.writeCalls, 1);
    int flushes = 0;
    while (!writer.empty()) {
        const int before = channel.writeCalls;
        writer.flush(channel);
        EXPECT_LE(channel.writeCalls - before, 32);
        ++flushes;
    }
    EXPECT_FALSE(writer.writeBlocked());
    EXPECT_EQ(channel.written(), expected);
    EXPECT_EQ(writer.bytesWritten(), expected.size());
    EXPECT_EQ(writer.bytesQueued(), 0u);
    EXPECT_GT(flushes, 2);

    // And the reader gives the same messages back.
    MemoryChannel back;
    back.supply(expected);
    FrameReader reader;
    for (const RelayMessage& m : sent) {
        std::optional<RelayMessage> got;
        while (!got) {
            got = reader.readMessage(back);
        }
        EXPECT_EQ(got->type, m.type);
        EXPECT_EQ(got->sessionId, m.sessionId);
        EXPECT_EQ(got->payload, m.payload);
    }
}

TEST(FrameWriter, WriteFailureEndsWithItsText) {
    FrameWriter writer(kByteLimit, kFrameLimit);
    ASSERT_TRUE(writer.queueMessage(encode(Heartbeat{1})));
    MemoryChannel channel;
    // The channel's failure text is appended to the writer's prefix after ": ".
    channel.failWrites = true;
    channel.failureText = "error:0A00010F:SSL routines::bad length";
    try {
        writer.flush(channel);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TLS transmit ended: error:0A00010F:SSL routines::bad length");
    }
}

TEST(FrameWriter, CancelKeepsTheFrontFrameThatIsInFlight) {
    // Queues five frames: a session-9 video of 100,028 bytes, a VideoFormat for session 9, a
    // session-0 Heartbeat, a session-9 video of 5,028 bytes and a session-8 video of 5,028 bytes.
    const auto queueSession = [](FrameWriter& writer) {
        ASSERT_TRUE(writer.queueMessage(videoUnit(9, 100'000)));
        ASSERT_TRUE(writer.queueMessage(encode(VideoFormat{640, 480, 10}, 9)));
        ASSERT_TRUE(writer.queueMessage(encode(Heartbeat{1})));
        ASSERT_TRUE(writer.queueMessage(videoUnit(9, 5'000)));
        ASSERT_TRUE(writer.queueMessage(videoUnit(8, 5'000)));
    };
    // Half written, then blocked: only the front frame of session 9 stays.
    {
        FrameWriter writer(kByteLimit, kFrameLimit);
        queueSession(writer);
        MemoryChannel channel;
        channel.writeLimit = 1000;
        writer.flush(channel);  // 32 writes: part of the first frame
        // 32 writes of 1000 bytes, all still inside the 100,028-byte first frame.
        ASSERT_EQ(channel.written().size(), 32'000u);
        channel.blockedWrites = 1;
        writer.flush(channel);
        EXPECT_TRUE(writer.writeBlocked());
        // The partly written front frame stays. The VideoFormat and the later session-9 video are
        // removed, leaving 3 of the 5 frames.
        EXPECT_EQ(writer.cancel(9), 2u);
        EXPECT_EQ(writer.framesQueued(), 3u);
        channel.writeLimit = SIZE_MAX;
        while (!writer.empty()) {
            writer.flush(channel);
        }
        EXPECT_EQ(channel.written().size(), 20 + 100'008u + 28 + 20 + 5'008u);
    }
    // Blocked before any byte went out: the front frame is still in flight.
    {
        FrameWriter writer(kByteLimit, kFrameLimit);
        queueSession(writer);
        MemoryChannel channel;
        channel.blockedWrites = 1;
        writer.flush(channel);
        // With the type filter only the later session-9 video goes. The front frame stays and the
        // VideoFormat does not match, leaving 4 frames.
        EXPECT_EQ(writer.cancel(9, static_cast<std::uint8_t>(MessageType::VideoAccessUnit)), 1u);
        EXPECT_EQ(writer.framesQueued(), 4u);
    }
    // Not in flight: everything of the session goes; the type filter is honoured.
    {
        FrameWriter writer(kByteLimit, kFrameLimit);
        queueSession(writer);
        // With nothing written, the front video frame can be cancelled too. The first call removes
        // the VideoFormat alone, and the second removes both session-9 videos, leaving the
        // Heartbeat and the session-8 video.
        EXPECT_EQ(writer.cancel(9, static_cast<std::uint8_t>(MessageType::VideoFormat)), 1u);
        EXPECT_EQ(writer.cancel(9), 2u);
        EXPECT_EQ(writer.framesQueued(), 2u);
        EXPECT_EQ(writer.bytesQueued(), 28u + 20 + 5'008);
    }
}

}  // namespace
}  // namespace tarvolin::remote
