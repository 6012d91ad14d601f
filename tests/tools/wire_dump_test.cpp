/*
 * Tests dumpFrames, which prints one line per decoded frame and stops at the first reader error,
 * and parseHex, which turns hex text into bytes.
 */
#include "wire/wire_dump.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/framing.h"
#include "relay/messages.h"

namespace tarvolin::remote::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Concatenates the encoded frames into one input stream, as the dump would read it from a file.
Bytes frames(std::initializer_list<const RelayMessage*> messages) {
    Bytes out;
    for (const RelayMessage* m : messages) {
        const Bytes f = encodeFrame(*m);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Checks the returned status and hands back the printed text.
std::string dump(const Bytes& bytes, bool named, int expectedStatus) {
    std::ostringstream out;
    EXPECT_EQ(dumpFrames(bytes, named, out), expectedStatus);
    return out.str();
}

TEST(WireDump, PrintsOneLinePerFrameWithTheDecodedFields) {
    const auto hello = encode(Hello{ClientRole::Viewer});
    const auto request =
        encode(ConnectRequest{123'456'789, 42, {1280, 720, 1'500'000, 20}, "Ayşe \"A\""});
    const Bytes unit{0, 0, 0, 1, 0x65};
    const auto video = encode(VideoAccessUnit{40'000, unit}, 7);
    const auto wheel = encode(InputEventMessage{{InputEventKind::Wheel, 1, 2, 65'416}}, 7);
    const auto entry = encode(
        FileTransfer{
            .op = TransferOp::Entry, .transferId = 3, .isFile = true, .size = 10, .path = "a/\xFF"},
        7);
    // Each line holds OK, the type number, the name, the session id, the payload size and the
    // fields as JSON. The VideoAccessUnit payload of 13 is its 8-byte timestamp plus 5 data bytes.
    // The wheel delta of 65,416 prints as -120, its signed 16-bit reading (65,416 − 65,536). The
    // path byte 0xFF is not valid UTF-8, so that path prints as hex.
    EXPECT_EQ(
        dump(frames({&hello, &request, &video, &wheel, &entry}), true, 0),
        "OK 1 Hello 0 1 {\"role\":\"Viewer\"}\n"
        "OK 5 ConnectRequest 0 26 {\"deviceNumber\":123456789,\"sessionCode\":\"00000042\","
        "\"stream\":{\"width\":1280,\"height\":720,\"bitRate\":1500000,\"frameRate\":20},"
        "\"operatorName\":\"Ayşe \\\"A\\\"\"}\n"
        "OK 17 VideoAccessUnit 7 13 {\"timestamp\":40000,\"data\":{\"length\":5,"
        "\"head\":\"0000000165\"}}\n"
        "OK 18 InputEvent 7 7 {\"event\":{\"kind\":\"Wheel\",\"a\":1,\"b\":2,\"delta\":-120}}\n"
        "OK 24 FileTransfer 7 23 {\"op\":\"Entry\",\"transferId\":3,\"kind\":\"file\","
        "\"size\":10,\"path\":{\"hex\":\"612fff\"}}\n");
}

TEST(WireDump, StopsAtTheFirstErrorWithTheReadersText) {
    const auto hello = encode(Hello{ClientRole::Host});
    const auto request = encode(ConnectRequest{123'456'789, 42, {1280, 720, 1'500'000, 20}, "Ali"});
    Bytes named = frames({&hello, &request, &hello});
    // Read with named set to false, the ConnectRequest frame is refused at its header after the
    // first Hello has printed.
    EXPECT_EQ(dump(named, false, 1),
              "OK 1 Hello 0 1 {\"role\":\"Host\"}\nERROR Invalid protocol header\n");

    Bytes badContent = frames({&hello});
    badContent.back() = 3;  // role 3
    EXPECT_EQ(dump(badContent, false, 1), "ERROR Invalid protocol payload\n");

    Bytes truncated = frames({&hello, &hello});
    // Dropping the last byte leaves the second Hello one byte short.
    truncated.pop_back();
    EXPECT_EQ(dump(truncated, false, 1),
              "OK 1 Hello 0 1 {\"role\":\"Host\"}\nERROR Incomplete frame at end of input\n");
    // Empty input prints nothing and succeeds.
    EXPECT_EQ(dump({}, false, 0), "");
}

TEST(WireDump, ParsesHexWithWhiteSpaceAndRefusesAnythingElse) {
    // White space may split or separate digit pairs; an odd digit count, separators and a 0x
    // prefix are all refused.
    EXPECT_EQ(parseHex("54 56\n4f4C\t01"), (Bytes{0x54, 0x56, 0x4F, 0x4C, 0x01}));
    EXPECT_EQ(parseHex(""), Bytes{});
    EXPECT_FALSE(parseHex("545"));
    EXPECT_FALSE(parseHex("54:56"));
    EXPECT_FALSE(parseHex("0x54"));
}

}  // namespace
}  // namespace tarvolin::remote::tools
