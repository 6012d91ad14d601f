/*
 * Checks the 20-byte frame header: the exact bytes of a first Heartbeat frame, and parseHeader's
 * refusal of bad magic, version, reserved bytes, unknown types, session-id misuse and out-of-range
 * lengths. Per-type length and session rules are checked against a table kept apart from the
 * code's own. It also covers needsNamedRequest, which decides by type and payload length.
 */
#include "relay/framing.h"

#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/byte_writer.h"
#include "relay/messages.h"

namespace tarvolin::remote {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a header through encodeHeader, so the cases differ from a valid header only where
// intended.
std::array<std::uint8_t, kFrameHeaderSize> header(std::uint8_t type, std::uint64_t sessionId,
                                                  std::uint32_t length) {
    std::array<std::uint8_t, kFrameHeaderSize> h{};
    encodeHeader(type, sessionId, length, h);
    return h;
}

TEST(Framing, FirstHeartbeatIsTheDocumentedTwentyEightBytes) {
    const Bytes expected{0x54, 0x56, 0x4F, 0x4C, 0x01, 0x0C, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(encodeFrame(encode(Heartbeat{1})), expected);
    const auto parsed = parseHeader(std::span<const std::uint8_t, 20>(expected.data(), 20));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (FrameHeader{12, 0, 8}));
}

TEST(Framing, ParseHeaderChecksMagicVersionReservedSessionAndLength) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, kFrameHeaderSize> bytes;
        bool valid;
    };
    // Copies a header and overwrites one byte, so each case breaks one field at a time.
    auto with = [](std::array<std::uint8_t, kFrameHeaderSize> h, std::size_t at, std::uint8_t v) {
        h[at] = v;
        return h;
    };
    const auto heartbeat = header(12, 0, 8);
    // Valid types run from 1 to 28, and 0, 29 and 255 are refused. A length of 0xFFFFFFFF for type
    // 17 is far past its 1,048,576-byte maximum.
    const Case cases[] = {
        {"heartbeat", heartbeat, true},
        {"heartbeat with session id", header(12, 1, 8), false},
        {"bad magic", with(heartbeat, 0, 'X'), false},
        {"version 0", with(heartbeat, 4, 0), false},
        {"version 2", with(heartbeat, 4, 2), false},
        {"reserved byte 6", with(heartbeat, 6, 1), false},
        {"reserved byte 7", with(heartbeat, 7, 0x80), false},
        {"type 0", header(0, 0, 0), false},
        {"type 29", header(29, 0, 0), false},
        {"type 255", header(255, 1, 0), false},
        {"input event without session", header(18, 0, 7), false},
        {"input event in session 5", header(18, 5, 7), true},
        {"largest clipboard", header(19, 9, 2'097'152), true},
        {"clipboard one byte larger", header(19, 9, 2'097'153), false},
        {"length near 4 GiB", header(17, 9, 0xFFFFFFFF), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseHeader(c.bytes).has_value(), c.valid) << c.name;
    }
}

// The rules as documented, written out independently of the code's table.
struct TypeRule {
    std::uint8_t type;
    // True when the type must carry a nonzero session id. Types without this rule must carry 0.
    bool session;
    // The smallest and largest payload lengths in bytes, both inclusive.
    std::uint32_t min;
    std::uint32_t max;
};
// Type 5 spans 17 to 177 bytes: 17 bytes without a name plus up to 160 name bytes, which forty
// 4-byte characters fill.
constexpr TypeRule kRules[] = {
    {1, false, 1, 1},         {2, false, 0, 0},         {3, false, 12, 12},
    {4, false, 0, 0},         {5, false, 17, 177},      {6, true, 0, 160},
    {7, true, 2, 2},          {8, true, 10, 10},        {9, true, 0, 0},
    {10, true, 1, 1},         {11, false, 1, 1},        {12, false, 8, 8},
    {13, false, 8, 8},        {14, true, 1, 1},         {15, true, 9, 9},
    {16, true, 5, 5},         {17, true, 9, 1'048'576}, {18, true, 7, 7},
    {19, true, 7, 2'097'152}, {20, true, 9, 9},         {21, true, 12, 12},
    {22, true, 17, 2'048},    {23, true, 11, 11},       {24, true, 9, 65'545},
    {25, false, 32, 32},      {26, false, 32, 32},      {27, false, 64, 64},
    {28, false, 0, 0},
};

TEST(Framing, EveryTypeHasItsLengthBoundsAndSessionIdRule) {
    for (const TypeRule& r : kRules) {
        SCOPED_TRACE(static_cast<int>(r.type));
        // 77 stands for any nonzero session id.
        const std::uint64_t good = r.session ? 77 : 0;
        const std::uint64_t bad = r.session ? 0 : 77;
        EXPECT_TRUE(parseHeader(header(r.type, good, r.min)));
        EXPECT_TRUE(parseHeader(header(r.type, good, r.max)));
        EXPECT_FALSE(parseHeader(header(r.type, bad, r.min)));
        EXPECT_FALSE(parseHeader(header(r.type, good, r.max + 1)));
        // A zero minimum has no shorter length, and min - 1 would wrap around to 0xFFFFFFFF.
        if (r.min > 0) {
            EXPECT_FALSE(parseHeader(header(r.type, good, r.min - 1)));
        }
        EXPECT_EQ(carriesSessionId(r.type), r.session);
        // isValid applies the same two rules to messages.
        RelayMessage wrongSession(r.type, bad, Bytes(r.min));
        EXPECT_FALSE(isValid(wrongSession));
        RelayMessage tooLong(r.type, good, Bytes(r.max + 1));
        EXPECT_FALSE(isValid(tooLong));
        // encodeFrame returns an empty vector instead of framing an invalid message.
        EXPECT_TRUE(encodeFrame(tooLong).empty());
    }
}

TEST(Framing, NamedRequestOnlyCoversOperatorNames) {
    // Type 5 needs the protocol only past its 17 bytes, type 6 for any nonzero length, and type 19
    // never.
    EXPECT_FALSE(needsNamedRequest(5, 17));
    EXPECT_TRUE(needsNamedRequest(5, 18));
    EXPECT_FALSE(needsNamedRequest(6, 0));
    EXPECT_TRUE(needsNamedRequest(6, 1));
    EXPECT_FALSE(needsNamedRequest(19, 100));
}

}  // namespace
}  // namespace tarvolin::remote
