/*
 * Checks message encoding and content rules. The tests cover a large table of accepted and refused
 * payloads per message type, the MonitorList encoder's limits, and an encode, frame, parse, decode
 * and re-encode round trip for every type. They also cover the decoders' refusals and the text
 * helpers for device numbers, session codes and end reasons. encode turns a typed body plus a
 * session id into a RelayMessage, isValid applies the content rules, and decodeAs reverses encode
 * and throws MessageDecodeError on a mismatch.
 */
#include "relay/messages.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "relay/framing.h"

namespace tarvolin::remote {
namespace {

using Bytes = std::vector<std::uint8_t>;
// An arbitrary nonzero session id made of eight different bytes, for the types that must carry
// one.
constexpr std::uint64_t kSid = 0x1122334455667788ull;
// A stream block that lies inside every limit the content rules check.
const StreamParameters kStream{1920, 1080, 4'000'000, 25};

// A request that passes the rules by default; only the name varies across cases.
ConnectRequest request(std::string name = {}) {
    return {123'456'789, 42, kStream, std::move(name)};
}

// Concatenates n copies. With a 2-byte letter, forty copies make 80 bytes.
std::string repeat(std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += unit;
    }
    return s;
}

// An entry that passes the rules, which cases change one field at a time. A list may hold at most
// one primary, no repeated id and no id equal to kAllMonitors. A generation of 0 is refused, and a
// list with no entries may not select a nonzero id.
MonitorEntry monitor(std::uint64_t id, bool primary = false, std::string name = "DP-1") {
    return {id, 0, 0, 1920, 1080, 96, 96, 0, primary, std::move(name)};
}

TEST(Messages, ContentRulesAcceptAndRefuse) {
    struct Case {
        const char* name;
        // Cases hold factories rather than messages, so each message is built when its check runs.
        std::function<RelayMessage()> make;
        bool valid;
    };
    // raw skips the encoders to reach payloads they would never produce.
    const auto raw = [](MessageType t, std::uint64_t sid, Bytes b) {
        return [=] { return RelayMessage(t, sid, b); };
    };
    // Each kind restricts its three fields. Wheel c is a signed 16-bit step, so 64336 = 65536 −
    // 1200 reads as −1200 and passes, while 64335 (−1201) and 0 fail. Keys take a from 1 to 127
    // with b 0 or 1, and characters take 32 to 126.
    const auto event = [](InputEventKind k, std::uint16_t a, std::uint16_t b, std::uint16_t c) {
        return [=] { return encode(InputEventMessage{{k, a, b, c}}, kSid); };
    };
    // The cases show these bounds: width and height even, width at most 2560, height at most 1600,
    // both at least 64, bit rate from 200,000 to 20,000,000 and frame rate from 5 to 30.
    const auto stream = [](std::uint16_t w, std::uint16_t h, std::uint32_t rate, std::uint8_t fps) {
        return [=] { return encode(StreamSettings{{w, h, rate, fps}}, kSid); };
    };
    // An Offer needs at least one entry, every op needs a nonzero transfer id, and a folder entry
    // needs a zero size. Designated initializers in the cases leave unused fields at their
    // defaults.
    const auto transfer = [](FileTransfer t) { return [=] { return encode(t, kSid); }; };
    // In the raw clipboard cases the payload is an entry count, then for each entry a format byte,
    // a 4-byte big-endian length and the data. A count of 0, an empty entry, leftover bytes and a
    // length past the end are refused, as are formats outside 1 to 4 and repeated formats.
    const std::uint8_t one[] = {1};
    const std::uint8_t two[] = {1, 2};
    // Name rules count characters, not bytes: forty 2-byte letters (80 bytes) pass while 41
    // one-byte letters fail. Edge spaces, tabs, the non-breaking, zero-width, byte-order-mark and
    // tag characters, and overlong and surrogate encodings are refused, while an emoji passes.
    // Host registration needs a nine-digit number, a code below 100,000,000 and a lifetime of at
    // most 600. Approval's second byte may be 1 only when the first byte is 1.
    const Case cases[] = {
        // Hello and the client-Relay messages.
        {"hello viewer", [] { return encode(Hello{ClientRole::Viewer}); }, true},
        {"hello host", [] { return encode(Hello{ClientRole::Host}); }, true},
        {"hello role 3", raw(MessageType::Hello, 0, {3}), false},
        {"registered", [] { return encode(HostRegistered{100'000'000, 0, 600}); }, true},
        {"registered lifetime 601", [] { return encode(HostRegistered{100'000'000, 0, 601}); }, false},
        {"registered number 99999999", [] { return encode(HostRegistered{99'999'999, 1, 1}); }, false},
        {"registered code 100000000", [] { return encode(HostRegistered{999'999'999, 100'000'000, 1}); }, false},
        // ConnectRequest and the operator name.
        {"request without name", [] { return encode(request()); }, true},
        {"request name starting with space", [] { return encode(request(" Ali")); }, false},
        {"request name ending with space", [] { return encode(request("Ali ")); }, false},
        {"request 40 two-byte letters", [] { return encode(request(repeat("ş", 40))); }, true},
        {"request 41 letters", [] { return encode(request(repeat("a", 41))); }, false},
        {"request name with tab", [] { return encode(request("Ali\tVeli")); }, false},
        {"request name with NBSP", [] { return encode(request("Ali\xC2\xA0Veli")); }, false},
        {"request name with zero-width space", [] { return encode(request("Ali\xE2\x80\x8B")); }, false},
        {"request name with BOM", [] { return encode(request("\xEF\xBB\xBFx")); }, false},
        {"request name with tag character", [] { return encode(request("x\xF3\xA0\x80\x81")); }, false},
        {"request name overlong", [] { return encode(request("\xC1\x81")); }, false},
        {"request name surrogate", [] { return encode(request("\xED\xA0\x80")); }, false},
        {"request name with emoji", [] { return encode(request("Destek 🙂")); }, true},
        {"request device number 1e9", [] { return encode(ConnectRequest{1'000'000'000, 1, kStream, {}}); }, false},
        {"request bad stream", [] { return encode(ConnectRequest{123'456'789, 1, {2562, 1080, 4'000'000, 25}, {}}); }, false},
        {"offer empty", [] { return encode(SessionOffer{}, kSid); }, true},
        {"offer name", [] { return encode(SessionOffer{"Ayşe"}, kSid); }, true},
        {"offer bad name", [] { return encode(SessionOffer{" "}, kSid); }, false},
        // Stream parameters block.
        {"stream largest", stream(2560, 1600, 20'000'000, 30), true},
        {"stream smallest", stream(64, 64, 200'000, 5), true},
        {"stream width 2561", stream(2561, 1600, 1'000'000, 30), false},
        {"stream width 2562", stream(2562, 1600, 1'000'000, 30), false},
        {"stream height 1602", stream(2560, 1602, 1'000'000, 30), false},
        {"stream odd height", stream(640, 481, 1'000'000, 30), false},
        {"stream bit rate 20000001", stream(640, 480, 20'000'001, 30), false},
        {"stream bit rate 199999", stream(640, 480, 199'999, 30), false},
        {"stream frame rate 31", stream(640, 480, 1'000'000, 31), false},
        {"stream frame rate 4", stream(640, 480, 1'000'000, 4), false},
        {"active grant 3", [] { return encode(SessionActive{3, kStream}, kSid); }, true},
        {"active grant 4", [] { return encode(SessionActive{4, kStream}, kSid); }, false},
        {"video format", [] { return encode(VideoFormat{2560, 1600, 30}, kSid); }, true},
        {"video format odd width", [] { return encode(VideoFormat{641, 480, 30}, kSid); }, false},
        // ApprovalDecision.
        {"approval 0 0", raw(MessageType::ApprovalDecision, kSid, {0, 0}), true},
        {"approval 1 0", raw(MessageType::ApprovalDecision, kSid, {1, 0}), true},
        {"approval 1 1", raw(MessageType::ApprovalDecision, kSid, {1, 1}), true},
        {"approval 0 1", raw(MessageType::ApprovalDecision, kSid, {0, 1}), false},
        {"approval 2 0", raw(MessageType::ApprovalDecision, kSid, {2, 0}), false},
        // Reasons and switches.
        {"ended 6", raw(MessageType::SessionEnded, kSid, {6}), true},
        {"ended 0", raw(MessageType::SessionEnded, kSid, {0}), false},
        {"failed 7", raw(MessageType::RequestFailed, 0, {7}), false},
        {"clipboard permission 2", raw(MessageType::ClipboardPermission, kSid, {2}), true},
        {"clipboard permission 0", raw(MessageType::ClipboardPermission, kSid, {0}), true},
        {"clipboard permission 1", raw(MessageType::ClipboardPermission, kSid, {1}), false},
        {"view state sequence 0", [] { return encode(ViewState{0, true}, kSid); }, false},
        {"view state visible 2", raw(MessageType::ViewState, kSid, {0, 0, 0, 0, 0, 0, 0, 1, 2}), false},
        {"select serial 0", [] { return encode(SelectMonitor{0, 0}, kSid); }, false},
        {"select all monitors", [] { return encode(SelectMonitor{1, kAllMonitors}, kSid); }, true},
        // Input events.
        {"move", event(InputEventKind::PointerMove, 65535, 0, 0), true},
        {"move with c", event(InputEventKind::PointerMove, 1, 1, 1), false},
        {"wheel 0", event(InputEventKind::Wheel, 1, 1, 0), false},
        {"wheel 1200", event(InputEventKind::Wheel, 1, 1, 1200), true},
        {"wheel 1201", event(InputEventKind::Wheel, 1, 1, 1201), false},
        {"wheel -1200", event(InputEventKind::Wheel, 1, 1, 64336), true},
        {"wheel -1201", event(InputEventKind::Wheel, 1, 1, 64335), false},
        {"button 6", event(InputEventKind::Button, 1, 1, 6), true},
        {"button 7", event(InputEventKind::Button, 1, 1, 7), false},
        {"key 127 extended", event(InputEventKind::KeyDown, 127, 1, 0), true},
        {"key 128", event(InputEventKind::KeyDown, 128, 0, 0), false},
        {"key 0", event(InputEventKind::KeyUp, 0, 0, 0), false},
        {"key extended 2", event(InputEventKind::KeyUp, 30, 2, 0), false},
        {"character 32", event(InputEventKind::Character, 32, 0, 0), true},
        {"character 31", event(InputEventKind::Character, 31, 0, 0), false},
        {"character 127", event(InputEventKind::Character, 127, 0, 0), false},
        {"release all", event(InputEventKind::ReleaseAll, 0, 0, 0), true},
        {"release all with a", event(InputEventKind::ReleaseAll, 1, 0, 0), false},
        {"kind 7", raw(MessageType::InputEvent, kSid, {7, 0, 0, 0, 0, 0, 0}), false},
        {"pointer button", [] { return encode(PointerEvent{3, {InputEventKind::Button, 5, 5, 1}}, kSid); }, true},
        {"pointer key", [] { return encode(PointerEvent{3, {InputEventKind::KeyDown, 5, 0, 0}}, kSid); }, false},
        {"pointer generation 0", [] { return encode(PointerEvent{0, {InputEventKind::PointerMove, 5, 5, 0}}, kSid); }, false},
        // ClipboardData.
        {"clipboard one entry", [=] { return encode(ClipboardData{{{1, one}}}, kSid); }, true},
        {"clipboard four formats", [=] { return encode(ClipboardData{{{1, one}, {2, one}, {3, two}, {4, one}}}, kSid); }, true},
        {"clipboard format 1 twice", [=] { return encode(ClipboardData{{{1, one}, {1, two}}}, kSid); }, false},
        {"clipboard format 5", [=] { return encode(ClipboardData{{{5, two}}}, kSid); }, false},
        {"clipboard byte left over", raw(MessageType::ClipboardData, kSid, {1, 1, 0, 0, 0, 1, 'a', 0}), false},
        {"clipboard length past end", raw(MessageType::ClipboardData, kSid, {1, 1, 0, 0, 0, 3, 'a', 'b'}), false},
        {"clipboard empty entry", raw(MessageType::ClipboardData, kSid, {2, 1, 0, 0, 0, 0, 2, 0, 0, 0, 1, 'x'}), false},
        {"clipboard count 0", raw(MessageType::ClipboardData, kSid, {0, 1, 0, 0, 0, 1, 'x'}), false},
        // MonitorList.
        {"monitors none", [] { return encode(MonitorList{1, 1, 0, {}}, kSid); }, true},
        {"monitors none selecting 5", [] { return encode(MonitorList{1, 1, 5, {}}, kSid); }, false},
        {"monitors two", [] { return encode(MonitorList{1, 1, 9, {monitor(9, true), monitor(8)}}, kSid); }, true},
        {"monitors two primaries", [] { return encode(MonitorList{1, 1, 0, {monitor(9, true), monitor(8, true)}}, kSid); }, false},
        {"monitors same id", [] { return encode(MonitorList{1, 1, 0, {monitor(9), monitor(9)}}, kSid); }, false},
        {"monitors id all ones", [] { return encode(MonitorList{1, 1, 0, {monitor(kAllMonitors)}}, kSid); }, false},
        {"monitors generation 0", [] { return encode(MonitorList{0, 1, 0, {}}, kSid); }, false},
        {"monitors name with NUL", [] { return encode(MonitorList{1, 1, 0, {monitor(2, false, std::string("a\0b", 3))}}, kSid); }, false},
        {"monitors empty rectangle", [] {
             MonitorEntry e = monitor(2);
             // Equal left and right edges leave the rectangle empty.
             e.right = e.left;
             return encode(MonitorList{1, 1, 0, {e}}, kSid);
         }, false},
        {"monitors dpi 1025", [] {
             MonitorEntry e = monitor(2);
             // A dpiY of 1025 is enough on its own to make the entry invalid.
             e.dpiY = 1025;
             return encode(MonitorList{1, 1, 0, {e}}, kSid);
         }, false},
        {"monitors far left", [] {
             MonitorEntry e = monitor(2);
             // Coordinates may be negative, and this entry spans 131,072 units.
             e.left = -65'536;
             e.right = 65'536;
             return encode(MonitorList{1, 1, 0, {e}}, kSid);
         }, true},
        // FileTransfer.
        {"offer", transfer({TransferOp::Offer, 5, 100, 2, true}), true},
        {"offer no entries", transfer({TransferOp::Offer, 5, 100, 0, false}), false},
        {"transfer id 0", transfer({TransferOp::Accept, 0}), false},
        {"folder entry", transfer({.op = TransferOp::Entry, .transferId = 5, .path = "a"}), true},
        {"folder entry with size", transfer({.op = TransferOp::Entry, .transferId = 5, .size = 1, .path = "a"}), false},
        {"file entry", transfer({.op = TransferOp::Entry, .transferId = 5, .isFile = true, .size = 1, .path = repeat("a", 2048)}), true},
        {"entry path length mismatch", raw(MessageType::FileTransfer, kSid, {3, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'a'}), false},
        {"digest", transfer({.op = TransferOp::FileDigest, .transferId = 5}), true},
        {"cancel with extra byte", raw(MessageType::FileTransfer, kSid, {7, 0, 0, 0, 0, 0, 0, 0, 5, 0}), false},
        {"op 9", raw(MessageType::FileTransfer, kSid, {9, 0, 0, 0, 0, 0, 0, 0, 5}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValid(c.make()), c.valid) << c.name;
    }
}

TEST(Messages, MonitorListEncoderRefusesTooManyEntriesAndBadNames) {
    // Sixteen entries with 95-character names still encode. A 17th entry, an empty name or a
    // 97-character name makes encode return an empty payload, which isValid refuses.
    MonitorList list{1, 1, 0, {}};
    for (std::uint64_t id = 1; id <= 16; ++id) {
        list.entries.push_back(monitor(id, false, std::string(95, 'M')));
    }
    EXPECT_TRUE(isValid(encode(list, kSid)));
    list.entries.push_back(monitor(17));
    EXPECT_TRUE(encode(list, kSid).payload.empty());
    EXPECT_TRUE(encode(MonitorList{1, 1, 0, {monitor(1, false, "")}}, kSid).payload.empty());
    EXPECT_TRUE(encode(MonitorList{1, 1, 0, {monitor(1, false, std::string(97, 'M'))}}, kSid)
                    .payload.empty());
    EXPECT_FALSE(isValid(encode(MonitorList{1, 1, 0, {monitor(1, false, "")}}, kSid)));
}

// Encode, frame, parse, decode and encode again must give the same bytes.
template <typename T>
void roundTrip(const T& body, std::uint64_t sessionId = 0) {
    // The trace names the type, since one test calls this helper for every message.
    SCOPED_TRACE(std::string(messageName(static_cast<std::uint8_t>(T::kType))));
    const RelayMessage first = encode(body, sessionId);
    ASSERT_TRUE(isValid(first));
    const Bytes frame = encodeFrame(first);
    // The frame adds exactly the 20-byte header to the payload.
    ASSERT_EQ(frame.size(), kFrameHeaderSize + first.payload.size());
    const auto header = parseHeader(std::span<const std::uint8_t, 20>(frame.data(), 20));
    ASSERT_TRUE(header);
    // Rebuilds the message as a reader would, from the parsed header and the bytes after it.
    const RelayMessage parsed(header->type, header->sessionId,
                              Bytes(frame.begin() + kFrameHeaderSize, frame.end()));
    // Re-encoding the decoded body must reproduce the payload byte for byte, so decoding may not
    // drop or change any field.
    const RelayMessage second = encode(decodeAs<T>(parsed), parsed.sessionId);
    EXPECT_EQ(second.type, first.type);
    EXPECT_EQ(second.sessionId, sessionId);
    EXPECT_EQ(second.payload, first.payload);
}

TEST(Messages, EveryTypeSurvivesAnEncodeDecodeEncodeRoundTrip) {
    const Bytes unit{0, 0, 0, 1, 0x65, 0x88, 0x84};
    const Bytes text{'h', 0, 'i', 0, 0, 0};
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 64> signature{};
    // Each key index is written twice and the second pass wins, so key[0] = 32 × 3 = 96 and
    // key[31] = 63 × 3 = 189.
    for (std::size_t i = 0; i < 64; ++i) {
        signature[i] = static_cast<std::uint8_t>(i * 7);
        key[i % 32] = static_cast<std::uint8_t>(i * 3);
    }
    roundTrip(Hello{ClientRole::Host});
    roundTrip(ViewerReady{});
    roundTrip(HostRegistered{987'654'321, 7, 300});
    roundTrip(RenewCode{});
    roundTrip(request("Operatör Ayşe"));
    roundTrip(SessionOffer{"Operatör Ayşe"}, kSid);
    roundTrip(ApprovalDecision{true, true}, kSid);
    roundTrip(SessionActive{1, kStream}, kSid);
    roundTrip(EndSession{}, kSid);
    roundTrip(SessionEnded{5}, kSid);
    roundTrip(RequestFailed{4});
    // The largest 64-bit sequence checks that all eight bytes survive.
    roundTrip(Heartbeat{~std::uint64_t{0}});
    roundTrip(HeartbeatReply{2});
    roundTrip(ClipboardPermission{true}, kSid);
    roundTrip(StreamSettings{kStream}, kSid);
    roundTrip(VideoFormat{1280, 720, 20}, kSid);
    roundTrip(VideoAccessUnit{123'456, unit}, kSid);
    // 65,416 = 65,536 − 120, a wheel step of −120.
    roundTrip(InputEventMessage{{InputEventKind::Wheel, 100, 200, 65'416}}, kSid);
    roundTrip(ClipboardData{{{1, text}, {3, unit}}}, kSid);
    roundTrip(ViewState{9, true}, kSid);
    roundTrip(SelectMonitor{3, 0xABCDEF}, kSid);
    MonitorEntry left = monitor(0xABCDEF, true, "HDMI-1");
    // A monitor to the left of the origin, with a negative left edge and a nonzero orientation.
    left.left = -1920;
    left.right = 0;
    left.orientation = 3;
    roundTrip(MonitorList{4, 3, 0xABCDEF, {left, monitor(2)}}, kSid);
    roundTrip(PointerEvent{4, {InputEventKind::Button, 65535, 0, 5}}, kSid);
    roundTrip(FileTransfer{TransferOp::Offer, 11, 1 << 20, 3, false}, kSid);
    roundTrip(FileTransfer{.op = TransferOp::Entry,
                           .transferId = 11,
                           .isFile = true,
                           .size = 9,
                           .path = "klasör/dosya.txt"},
              kSid);
    roundTrip(FileTransfer{.op = TransferOp::Content, .transferId = 11, .data = unit}, kSid);
    roundTrip(FileTransfer{.op = TransferOp::FileDigest, .transferId = 11, .digest = key}, kSid);
    roundTrip(FileTransfer{.op = TransferOp::Ack, .transferId = 12}, kSid);
    roundTrip(DeviceHello{key});
    roundTrip(DeviceChallenge{key});
    roundTrip(DeviceProof{signature});
    roundTrip(DeviceInUse{});
}

TEST(Messages, DecodersRefuseAnotherTypeOrAMalformedPayload) {
    // A payload of another type, or a Heartbeat payload one byte shorter or longer than its 8
    // bytes, must throw MessageDecodeError.
    EXPECT_THROW(decodeAs<Heartbeat>(encode(HeartbeatReply{1})), MessageDecodeError);
    EXPECT_THROW(decodeAs<Heartbeat>(RelayMessage(MessageType::Heartbeat, 0, Bytes(7))),
                 MessageDecodeError);
    EXPECT_THROW(decodeAs<Heartbeat>(RelayMessage(MessageType::Heartbeat, 0, Bytes(9))),
                 MessageDecodeError);
}

TEST(Messages, SharedValuesAreShownAsPeopleReadThem) {
    // Device numbers are split into groups of three with spaces, and session codes are zero-padded
    // to eight digits.
    EXPECT_EQ(formatDeviceNumber(123'456'789), "123 456 789");
    EXPECT_EQ(formatDeviceNumber(100'000'000), "100 000 000");
    EXPECT_EQ(formatDeviceNumber(209'051'615), "209 051 615");
    EXPECT_EQ(formatSessionCode(42), "00000042");
    EXPECT_EQ(formatSessionCode(99'999'999), "99999999");
    const char* texts[] = {"Oturum kapandı.",
                           "Oturum sonlandırıldı.",
                           "Bağlantı talebi reddedildi.",
                           "Bağlantı talebinin süresi doldu.",
                           "Cihaz veya kod kullanılamıyor. Geçerli kodu kontrol edin.",
                           "Karşı tarafın bağlantısı kesildi.",
                           "Bağlantı yavaşladığı için oturum kapatıldı.",
                           "Oturum kapandı."};
    // Reasons 0 and 7 map to the same text.
    for (std::uint8_t reason = 0; reason <= 7; ++reason) {
        EXPECT_EQ(endReasonText(reason), texts[reason]) << int{reason};
    }
    EXPECT_EQ(messageName(17), "VideoAccessUnit");
    // Type 0 has no message and is named Unknown.
    EXPECT_EQ(messageName(0), "Unknown");
}

}  // namespace
}  // namespace tarvolin::remote
