/*
 * Turns each relay message body into a RelayMessage payload and back, and decides whether a
 * received payload's content is acceptable. Each encoder builds a message of the body's type and
 * writes its fields in a fixed order that its decoder reads back. Decoders go through decodeBody,
 * which checks the type, turns reader errors into MessageDecodeError and rejects leftover bytes.
 * hasValidContent decodes a message by its type and applies the content rules, returning false
 * instead of throwing. Shared helpers format device numbers and session codes, check operator
 * names and input events, and give the text shown for an end reason.
 */
#include "relay/messages.h"

#include <algorithm>
#include <cstdio>

#include "base/byte_reader.h"
#include "base/byte_writer.h"
#include "base/utf.h"

namespace tarvolin::remote {
namespace {

// ---- Helpers for encoders and decoders -------------------------------------

template <typename T>
RelayMessage newMessage(std::uint64_t sessionId) {
    return RelayMessage(T::kType, sessionId);
}

// Runs `read` over the payload of a message that must be of type T and must be
// used up exactly; anything else is a MessageDecodeError.
template <typename T, typename Read>
void decodeBody(const RelayMessage& message, Read&& read) {
    // A payload of another type is rejected before any byte is read, so a Heartbeat can never be
    // decoded as, say, a SessionEnded.
    if (!message.is(T::kType)) {
        throw MessageDecodeError();
    }
    ByteReader reader(message.payload);
    try {
        // Reading past the payload end shows up as ByteReaderError; it is rethrown as
        // MessageDecodeError, so callers handle a single error type.
        read(reader);
    } catch (const ByteReaderError&) {
        throw MessageDecodeError();
    }
    // Leftover bytes make the message invalid. A body whose last field takes the rest of the
    // payload consumes it all, so for those bodies this check always passes.
    if (!reader.atEnd()) {
        throw MessageDecodeError();
    }
}

bool readFlag(ByteReader& reader) {
    const std::uint8_t value = reader.u8();
    // Only 0 and 1 are accepted. A byte of 2 throws instead of reading as true, so each flag has
    // exactly one encoding.
    if (value > 1) {
        throw MessageDecodeError();
    }
    return value == 1;
}

// StreamParameters take 9 bytes: width and height as u16, bit rate as u32, frame rate as u8.
// readStream must read them in the same order.
void writeStream(ByteWriter& w, const StreamParameters& s) {
    w.u16(s.width);
    w.u16(s.height);
    w.u32(s.bitRate);
    w.u8(s.frameRate);
}

StreamParameters readStream(ByteReader& r) {
    StreamParameters s;
    s.width = r.u16();
    s.height = r.u16();
    s.bitRate = r.u32();
    s.frameRate = r.u8();
    return s;
}

// An input event is 7 bytes: the kind byte, then the three u16 fields a, b and c, whose meaning
// depends on the kind (see isValidInputEvent).
void writeEvent(ByteWriter& w, const InputEvent& e) {
    w.u8(static_cast<std::uint8_t>(e.kind));
    w.u16(e.a);
    w.u16(e.b);
    w.u16(e.c);
}

InputEvent readEvent(ByteReader& r) {
    InputEvent e;
    // The kind byte is cast without a range check. An unknown kind is caught later by
    // isValidInputEvent, whose switch falls through to false.
    e.kind = static_cast<InputEventKind>(r.u8());
    e.a = r.u16();
    e.b = r.u16();
    e.c = r.u16();
    return e;
}

std::string readText(ByteReader& r, std::size_t length) {
    // The bytes are copied as they are; UTF-8 and content checks happen later, in hasValidContent.
    const auto bytes = r.bytes(length);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

template <std::size_t N>
void readArray(ByteReader& r, std::array<std::uint8_t, N>& out) {
    const auto bytes = r.bytes(N);
    std::copy(bytes.begin(), bytes.end(), out.begin());
}

// Decodes a session code point at a time (the text is already well-formed).
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    if (lead < 0x80) {
        i += 1;
        return lead;
    }
    // The lead byte gives the sequence length: 0xC3 gives 2, 0xE2 gives 3, and 0xF0 or more gives
    // 4. Continuation bytes are not checked, so the caller must run isValidUtf8 first.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // 0x7F >> length keeps the data bits of the lead byte: 0x1F for 2 bytes, 0x0F for 3, 0x07 for
    // 4. For 0xC3 0xA9: (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    i += length;
    return cp;
}

// Rejects control characters (up to U+001F, and U+007F through U+00A0) and listed code points and
// ranges that show as blank or invisible, such as U+2000 to U+200F and the tag block U+E0000 to
// U+E007F.
bool isForbiddenNameCodePoint(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x61C || c == 0x1680 ||
           c == 0x180E || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
           (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF ||
           (c >= 0xE0000 && c <= 0xE007F);
}

// Messages whose body is a single field.
void writeField(ByteWriter& w, std::uint8_t v) {
    // These overloads let encodeOneField and decodeOneField pick the wire form from the member's
    // C++ type. A one-field message whose field has a new type needs a matching writeField and
    // readField.
    w.u8(v);
}
void writeField(ByteWriter& w, std::uint64_t v) {
    w.u64(v);
}
void writeField(ByteWriter& w, const StreamParameters& v) {
    writeStream(w, v);
}
template <std::size_t N>
void writeField(ByteWriter& w, const std::array<std::uint8_t, N>& v) {
    w.bytes(v);
}
void readField(ByteReader& r, std::uint8_t& v) {
    v = r.u8();
}
void readField(ByteReader& r, std::uint64_t& v) {
    v = r.u64();
}
void readField(ByteReader& r, StreamParameters& v) {
    v = readStream(r);
}
template <std::size_t N>
void readField(ByteReader& r, std::array<std::uint8_t, N>& v) {
    readArray(r, v);
}

template <typename T, typename F>
RelayMessage encodeOneField(const T& body, std::uint64_t sessionId, F T::*field) {
    // field is a pointer to member, so one template serves every single-field body. The writeField
    // overload is chosen by that member's type.
    RelayMessage m = newMessage<T>(sessionId);
    ByteWriter w(m.payload);
    writeField(w, body.*field);
    return m;
}
template <typename T, typename F>
void decodeOneField(const RelayMessage& message, T& body, F T::*field) {
    decodeBody<T>(message, [&](ByteReader& r) { readField(r, body.*field); });
}

// ---- Content rules on decoded bodies ----------------------------------------

bool validMonitorList(const MonitorList& list) {
    // Zero is not accepted for layoutGeneration or answeredSerial, and the entry count is capped
    // before the per-entry loop runs.
    if (list.layoutGeneration == 0 || list.answeredSerial == 0 ||
        list.entries.size() > kMaxMonitorEntries) {
        return false;
    }
    // The primary and all-monitors selections need no matching entry; any other selectedMonitor
    // must equal the id of some entry.
    bool selectedFound =
        list.selectedMonitor == kPrimaryMonitor || list.selectedMonitor == kAllMonitors;
    int primaries = 0;
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
        const MonitorEntry& e = list.entries[i];
        // Coordinates must lie within -65536..65536 and form a non-empty rectangle. DPI must be in
        // 1..1024 and orientation in 0..3. The name must be non-empty, within
        // kMaxMonitorNameBytes, free of NUL and valid UTF-8.
        if (e.id == 0 || e.id == kAllMonitors || e.left < -65'536 || e.top < -65'536 ||
            e.right <= e.left || e.right > 65'536 || e.bottom <= e.top || e.bottom > 65'536 ||
            e.dpiX < 1 || e.dpiX > 1024 || e.dpiY < 1 || e.dpiY > 1024 || e.orientation > 3 ||
            e.name.empty() || e.name.size() > kMaxMonitorNameBytes ||
            e.name.find('\0') != std::string::npos || !isValidUtf8(e.name)) {
            return false;
        }
        // Duplicate ids are found by comparing each entry with the earlier ones. The cost is
        // quadratic but bounded by kMaxMonitorEntries.
        for (std::size_t j = 0; j < i; ++j) {
            if (list.entries[j].id == e.id) {
                return false;
            }
        }
        primaries += e.primary ? 1 : 0;
        selectedFound = selectedFound || e.id == list.selectedMonitor;
    }
    // At most one primary entry is allowed; a list with none passes.
    return primaries <= 1 && selectedFound;
}

bool validClipboardData(const ClipboardData& data) {
    // Accepts one to four entries, which with the check below means at most one per format 1..4.
    if (data.entries.empty() || data.entries.size() > 4) {
        return false;
    }
    // seen is indexed directly by format, so index 0 stays unused. The range test in the condition
    // runs before seen[e.format] is read, which keeps the index within 1..4.
    bool seen[5] = {};
    for (const ClipboardEntry& e : data.entries) {
        if (e.format < 1 || e.format > 4 || seen[e.format] || e.data.empty()) {
            return false;
        }
        seen[e.format] = true;
    }
    return true;
}

bool validFileTransfer(const FileTransfer& t) {
    // A zero transfer id is rejected for every op.
    if (t.transferId == 0) {
        return false;
    }
    switch (t.op) {
        case TransferOp::Offer:
            return t.entryCount != 0;
        case TransferOp::Entry:
            // A directory entry (isFile false) must report size 0.
            return !t.path.empty() && t.path.size() <= kMaxTransferPathBytes &&
                   (t.isFile || t.size == 0);
        case TransferOp::Content:
            return !t.data.empty() && t.data.size() <= kMaxTransferContentBytes;
        case TransferOp::Accept:
        case TransferOp::FileDigest:
        case TransferOp::BatchEnd:
        case TransferOp::Cancel:
        case TransferOp::Ack:
            return true;
    }
    // Reached for an op byte outside the enum's named values.
    return false;
}

}  // namespace

// ---- Shared values ----------------------------------------------------------

std::string formatDeviceNumber(std::uint32_t number) {
    char text[16];
    // Each group is taken modulo 1000 and printed with three digits, so the text is always 11
    // characters. For example, 1234567 gives "001 234 567".
    std::snprintf(text, sizeof text, "%03u %03u %03u", number / 1'000'000 % 1000,
                  number / 1000 % 1000, number % 1000);
    return text;
}

std::string formatSessionCode(std::uint32_t code) {
    char text[16];
    // Padded with zeros to at least eight digits, so 42 gives "00000042". Any u32 value fits the
    // buffer.
    std::snprintf(text, sizeof text, "%08u", code);
    return text;
}

bool isValidOperatorName(std::string_view name) noexcept {
    // Empty names, names too long in bytes, names with a space at either end and invalid UTF-8 all
    // fail before decoding, so nextCodePoint only sees well-formed text.
    if (name.empty() || name.size() > kMaxOperatorNameBytes || name.front() == ' ' ||
        name.back() == ' ' || !isValidUtf8(name)) {
        return false;
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size();) {
        // count is raised before each code point is decoded, so the name fails at the first code
        // point past kMaxOperatorNameCodePoints.
        if (++count > kMaxOperatorNameCodePoints ||
            isForbiddenNameCodePoint(nextCodePoint(name, i))) {
            return false;
        }
    }
    return true;
}

std::string_view endReasonText(std::uint8_t reason) noexcept {
    // Reasons 1 to 6 each have their own text; any other value, 0 included, gets the generic
    // closing text.
    switch (reason) {
        case 1:
            return "Oturum sonlandırıldı.";
        case 2:
            return "Bağlantı talebi reddedildi.";
        case 3:
            return "Bağlantı talebinin süresi doldu.";
        case 4:
            return "Cihaz veya kod kullanılamıyor. Geçerli kodu kontrol edin.";
        case 5:
            return "Karşı tarafın bağlantısı kesildi.";
        case 6:
            return "Bağlantı yavaşladığı için oturum kapatıldı.";
        default:
            return "Oturum kapandı.";
    }
}

bool isValidInputEvent(const InputEvent& e) noexcept {
    switch (e.kind) {
        case InputEventKind::PointerMove:
            // For a pointer move, c must be zero; a and b are not checked here.
            return e.c == 0;
        case InputEventKind::Wheel:
            // c is accepted in 1..1200 or from 64336 up. Read as a signed 16-bit value, the upper
            // range is -1200..-1, so zero and larger magnitudes fail.
            return (e.c >= 1 && e.c <= 1200) || e.c >= 64'336;
        case InputEventKind::Button:
            return e.c >= 1 && e.c <= 6;
        case InputEventKind::KeyDown:
        case InputEventKind::KeyUp:
            // a must be in 1..127, b at most 1, and c zero.
            return e.a >= 1 && e.a <= 127 && e.b <= 1 && e.c == 0;
        case InputEventKind::Character:
            // a must be 32 or more and not 127, which rules out control codes.
            return e.a >= 32 && e.a != 127 && e.b == 0 && e.c == 0;
        case InputEventKind::ReleaseAll:
            return e.a == 0 && e.b == 0 && e.c == 0;
    }
    // Reached for a kind byte outside the enum's named values, such as one passed on unchecked by
    // readEvent.
    return false;
}

// ---- Encoders and decoders ----------------------------------------------------

#define TARVOLIN_EMPTY_MESSAGE(T)                            \
    RelayMessage encode(const T&, std::uint64_t sessionId) { \
        return newMessage<T>(sessionId);                     \
    }                                                        \
    void decode(const RelayMessage& message, T&) {           \
        decodeBody<T>(message, [](ByteReader&) {});          \
    }
// For empty bodies, encode writes no payload. decode accepts only an empty payload, because
// decodeBody requires the reader to be at its end.
TARVOLIN_EMPTY_MESSAGE(ViewerReady)
TARVOLIN_EMPTY_MESSAGE(RenewCode)
TARVOLIN_EMPTY_MESSAGE(EndSession)
TARVOLIN_EMPTY_MESSAGE(DeviceInUse)
#undef TARVOLIN_EMPTY_MESSAGE

#define TARVOLIN_ONE_FIELD_MESSAGE(T, field)                      \
    RelayMessage encode(const T& body, std::uint64_t sessionId) { \
        return encodeOneField(body, sessionId, &T::field);        \
    }                                                             \
    void decode(const RelayMessage& message, T& body) {           \
        decodeOneField(message, body, &T::field);                 \
    }
TARVOLIN_ONE_FIELD_MESSAGE(SessionEnded, reason)
TARVOLIN_ONE_FIELD_MESSAGE(RequestFailed, reason)
TARVOLIN_ONE_FIELD_MESSAGE(Heartbeat, sequence)
TARVOLIN_ONE_FIELD_MESSAGE(HeartbeatReply, sequence)
TARVOLIN_ONE_FIELD_MESSAGE(DeviceHello, publicKey)
TARVOLIN_ONE_FIELD_MESSAGE(DeviceChallenge, challenge)
TARVOLIN_ONE_FIELD_MESSAGE(DeviceProof, signature)
TARVOLIN_ONE_FIELD_MESSAGE(StreamSettings, stream)
#undef TARVOLIN_ONE_FIELD_MESSAGE

RelayMessage encode(const Hello& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<Hello>(sessionId);
    // The role byte is written unchecked; hasValidContent accepts only 1 and 2.
    ByteWriter(m.payload).u8(static_cast<std::uint8_t>(body.role));
    return m;
}
void decode(const RelayMessage& message, Hello& body) {
    decodeBody<Hello>(message, [&](ByteReader& r) { body.role = static_cast<ClientRole>(r.u8()); });
}

RelayMessage encode(const HostRegistered& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<HostRegistered>(sessionId);
    ByteWriter w(m.payload);
    // The payload is a fixed 12 bytes: device number, session code and lifetime, each a u32.
    w.u32(body.deviceNumber);
    w.u32(body.sessionCode);
    w.u32(body.lifetimeSeconds);
    return m;
}
void decode(const RelayMessage& message, HostRegistered& body) {
    decodeBody<HostRegistered>(message, [&](ByteReader& r) {
        body.deviceNumber = r.u32();
        body.sessionCode = r.u32();
        body.lifetimeSeconds = r.u32();
    });
}

RelayMessage encode(const ConnectRequest& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<ConnectRequest>(sessionId);
    ByteWriter w(m.payload);
    w.u32(body.deviceNumber);
    w.u32(body.sessionCode);
    writeStream(w, body.stream);
    // The operator name has no length prefix; it fills the rest of the payload after 17 fixed
    // bytes (8 for the two numbers, 9 for the stream). An empty name therefore gives a 17-byte
    // payload.
    w.text(body.operatorName);
    return m;
}
void decode(const RelayMessage& message, ConnectRequest& body) {
    decodeBody<ConnectRequest>(message, [&](ByteReader& r) {
        body.deviceNumber = r.u32();
        body.sessionCode = r.u32();
        body.stream = readStream(r);
        // Reading remaining() bytes uses everything up, so no bytes are left over for decodeBody
        // to reject.
        body.operatorName = readText(r, r.remaining());
    });
}

RelayMessage encode(const SessionOffer& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<SessionOffer>(sessionId);
    // The whole payload is the name, so an empty name gives an empty payload.
    ByteWriter(m.payload).text(body.operatorName);
    return m;
}
void decode(const RelayMessage& message, SessionOffer& body) {
    decodeBody<SessionOffer>(
        message, [&](ByteReader& r) { body.operatorName = readText(r, r.remaining()); });
}

RelayMessage encode(const ApprovalDecision& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<ApprovalDecision>(sessionId);
    ByteWriter w(m.payload);
    // Two flag bytes follow; decode accepts only 0 or 1 for each.
    w.u8(body.approved ? 1 : 0);
    w.u8(body.remoteControl ? 1 : 0);
    return m;
}
void decode(const RelayMessage& message, ApprovalDecision& body) {
    decodeBody<ApprovalDecision>(message, [&](ByteReader& r) {
        body.approved = readFlag(r);
        body.remoteControl = readFlag(r);
    });
}

RelayMessage encode(const SessionActive& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<SessionActive>(sessionId);
    ByteWriter w(m.payload);
    w.u8(body.grantFlags);
    writeStream(w, body.stream);
    return m;
}
void decode(const RelayMessage& message, SessionActive& body) {
    decodeBody<SessionActive>(message, [&](ByteReader& r) {
        body.grantFlags = r.u8();
        body.stream = readStream(r);
    });
}

RelayMessage encode(const ClipboardPermission& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<ClipboardPermission>(sessionId);
    // enabled is sent as 2, not 1. decode accepts only 0 and 2, so any other byte is a decode
    // error.
    ByteWriter(m.payload).u8(body.enabled ? 2 : 0);
    return m;
}
void decode(const RelayMessage& message, ClipboardPermission& body) {
    decodeBody<ClipboardPermission>(message, [&](ByteReader& r) {
        const std::uint8_t value = r.u8();
        if (value != 0 && value != 2) {
            throw MessageDecodeError();
        }
        body.enabled = value == 2;
    });
}

RelayMessage encode(const VideoFormat& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<VideoFormat>(sessionId);
    ByteWriter w(m.payload);
    w.u16(body.width);
    w.u16(body.height);
    w.u8(body.frameRate);
    return m;
}
void decode(const RelayMessage& message, VideoFormat& body) {
    decodeBody<VideoFormat>(message, [&](ByteReader& r) {
        body.width = r.u16();
        body.height = r.u16();
        body.frameRate = r.u8();
    });
}

RelayMessage encode(const VideoAccessUnit& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<VideoAccessUnit>(sessionId);
    // Reserves 8 bytes for the timestamp plus the data, so the writes allocate once.
    m.payload.reserve(8 + body.data.size());
    ByteWriter w(m.payload);
    w.u64(body.timestamp);
    w.bytes(body.data);
    return m;
}
void decode(const RelayMessage& message, VideoAccessUnit& body) {
    decodeBody<VideoAccessUnit>(message, [&](ByteReader& r) {
        body.timestamp = r.u64();
        // The data takes every byte after the timestamp; the decoder accepts an empty unit.
        body.data = r.bytes(r.remaining());
    });
}

RelayMessage encode(const InputEventMessage& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<InputEventMessage>(sessionId);
    ByteWriter w(m.payload);
    writeEvent(w, body.event);
    return m;
}
void decode(const RelayMessage& message, InputEventMessage& body) {
    decodeBody<InputEventMessage>(message, [&](ByteReader& r) { body.event = readEvent(r); });
}

RelayMessage encode(const ClipboardData& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<ClipboardData>(sessionId);
    // The reserved size is 1 count byte, plus 5 bytes per entry (format byte and u32 length), plus
    // the data. Entries of 10 and 3 bytes give 1 + 15 + 8 = 24.
    std::size_t size = 1;
    for (const ClipboardEntry& e : body.entries) {
        size += 5 + e.data.size();
    }
    m.payload.reserve(size);
    ByteWriter w(m.payload);
    w.u8(static_cast<std::uint8_t>(body.entries.size()));
    for (const ClipboardEntry& e : body.entries) {
        w.u8(e.format);
        w.u32(static_cast<std::uint32_t>(e.data.size()));
        w.bytes(e.data);
    }
    return m;
}
void decode(const RelayMessage& message, ClipboardData& body) {
    decodeBody<ClipboardData>(message, [&](ByteReader& r) {
        const std::uint8_t count = r.u8();
        body.entries.clear();
        for (std::uint8_t i = 0; i < count; ++i) {
            ClipboardEntry e;
            e.format = r.u8();
            // Each entry is a format byte, a u32 length and that many bytes. Bad formats and
            // duplicates are not rejected here; validClipboardData checks them.
            e.data = r.bytes(r.u32());
            body.entries.push_back(e);
        }
    });
}

RelayMessage encode(const ViewState& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<ViewState>(sessionId);
    ByteWriter w(m.payload);
    w.u64(body.sequence);
    w.u8(body.visible ? 1 : 0);
    return m;
}
void decode(const RelayMessage& message, ViewState& body) {
    decodeBody<ViewState>(message, [&](ByteReader& r) {
        body.sequence = r.u64();
        body.visible = readFlag(r);
    });
}

RelayMessage encode(const SelectMonitor& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<SelectMonitor>(sessionId);
    ByteWriter w(m.payload);
    w.u32(body.serial);
    w.u64(body.monitorId);
    return m;
}
void decode(const RelayMessage& message, SelectMonitor& body) {
    decodeBody<SelectMonitor>(message, [&](ByteReader& r) {
        body.serial = r.u32();
        body.monitorId = r.u64();
    });
}

RelayMessage encode(const MonitorList& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<MonitorList>(sessionId);
    // Too many entries, or an empty or over-long name, leaves the payload empty instead of writing
    // a partial body. The count and name length are each written as a single byte.
    if (body.entries.size() > kMaxMonitorEntries) {
        return m;
    }
    for (const MonitorEntry& e : body.entries) {
        if (e.name.empty() || e.name.size() > kMaxMonitorNameBytes) {
            return m;
        }
    }
    ByteWriter w(m.payload);
    w.u32(body.layoutGeneration);
    w.u32(body.answeredSerial);
    w.u64(body.selectedMonitor);
    w.u8(static_cast<std::uint8_t>(body.entries.size()));
    for (const MonitorEntry& e : body.entries) {
        w.u64(e.id);
        // Signed coordinates travel as their u32 bit patterns and decode casts them back to int32,
        // so -5 round-trips through 0xFFFFFFFB.
        w.u32(static_cast<std::uint32_t>(e.left));
        w.u32(static_cast<std::uint32_t>(e.top));
        w.u32(static_cast<std::uint32_t>(e.right));
        w.u32(static_cast<std::uint32_t>(e.bottom));
        w.u16(e.dpiX);
        w.u16(e.dpiY);
        w.u8(e.orientation);
        w.u8(e.primary ? 1 : 0);
        // A one-byte name length comes before the name bytes; decode reads exactly that many.
        w.u8(static_cast<std::uint8_t>(e.name.size()));
        w.text(e.name);
    }
    return m;
}
void decode(const RelayMessage& message, MonitorList& body) {
    decodeBody<MonitorList>(message, [&](ByteReader& r) {
        body.layoutGeneration = r.u32();
        body.answeredSerial = r.u32();
        body.selectedMonitor = r.u64();
        const std::uint8_t count = r.u8();
        body.entries.clear();
        for (std::uint8_t i = 0; i < count; ++i) {
            MonitorEntry e;
            e.id = r.u64();
            e.left = static_cast<std::int32_t>(r.u32());
            e.top = static_cast<std::int32_t>(r.u32());
            e.right = static_cast<std::int32_t>(r.u32());
            e.bottom = static_cast<std::int32_t>(r.u32());
            e.dpiX = r.u16();
            e.dpiY = r.u16();
            e.orientation = r.u8();
            e.primary = readFlag(r);
            e.name = readText(r, r.u8());
            body.entries.push_back(std::move(e));
        }
    });
}

RelayMessage encode(const PointerEvent& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<PointerEvent>(sessionId);
    ByteWriter w(m.payload);
    w.u32(body.layoutGeneration);
    // The u32 layoutGeneration comes before the same 7-byte event that InputEventMessage uses.
    writeEvent(w, body.event);
    return m;
}
void decode(const RelayMessage& message, PointerEvent& body) {
    decodeBody<PointerEvent>(message, [&](ByteReader& r) {
        body.layoutGeneration = r.u32();
        body.event = readEvent(r);
    });
}

RelayMessage encode(const FileTransfer& body, std::uint64_t sessionId) {
    RelayMessage m = newMessage<FileTransfer>(sessionId);
    ByteWriter w(m.payload);
    // A 9-byte prefix (op byte and u64 transfer id) is written for every op; what follows depends
    // on the op.
    w.u8(static_cast<std::uint8_t>(body.op));
    w.u64(body.transferId);
    switch (body.op) {
        case TransferOp::Offer:
            w.u64(body.totalBytes);
            w.u32(body.entryCount);
            w.u8(body.clipboardCopy ? 1 : 0);
            break;
        case TransferOp::Entry:
            w.u8(body.isFile ? 1 : 0);
            w.u64(body.size);
            // An Entry payload holds the flag, the u64 size, a u16 path length and the path bytes.
            w.u16(static_cast<std::uint16_t>(body.path.size()));
            w.text(body.path);
            break;
        case TransferOp::Content:
            // A Content payload is the 9 prefix bytes plus raw data that fills the rest of the
            // payload.
            m.payload.reserve(9 + body.data.size());
            w.bytes(body.data);
            break;
        case TransferOp::FileDigest:
            // FileDigest writes the digest array's fixed number of bytes with no length prefix.
            w.bytes(body.digest);
            break;
        case TransferOp::Accept:
        case TransferOp::BatchEnd:
        case TransferOp::Cancel:
        case TransferOp::Ack:
            break;
    }
    return m;
}
void decode(const RelayMessage& message, FileTransfer& body) {
    decodeBody<FileTransfer>(message, [&](ByteReader& r) {
        body.op = static_cast<TransferOp>(r.u8());
        body.transferId = r.u64();
        switch (body.op) {
            case TransferOp::Offer:
                body.totalBytes = r.u64();
                body.entryCount = r.u32();
                body.clipboardCopy = readFlag(r);
                break;
            case TransferOp::Entry: {
                body.isFile = readFlag(r);
                body.size = r.u64();
                const std::uint16_t length = r.u16();
                body.path = readText(r, length);
                break;
            }
            case TransferOp::Content:
                body.data = r.bytes(r.remaining());
                break;
            case TransferOp::FileDigest:
                readArray(r, body.digest);
                break;
            case TransferOp::Accept:
            case TransferOp::BatchEnd:
            case TransferOp::Cancel:
            case TransferOp::Ack:
                break;
            default:
                // An op byte outside the listed values fails here, so validFileTransfer never sees
                // an unknown op from a decoded message.
                throw MessageDecodeError();
        }
    });
}

// ---- Content rules -----------------------------------------------------------

bool hasValidContent(const RelayMessage& message) noexcept {
    // Any decodeAs call may throw; catch (...) turns every failure into false, which keeps the
    // function noexcept.
    try {
        switch (message.messageType()) {
            case MessageType::Hello: {
                const auto role = static_cast<std::uint8_t>(decodeAs<Hello>(message).role);
                // Only roles 1 and 2 are accepted.
                return role == 1 || role == 2;
            }
            case MessageType::HostRegistered: {
                const auto b = decodeAs<HostRegistered>(message);
                return isValidDeviceNumber(b.deviceNumber) && isValidSessionCode(b.sessionCode) &&
                       b.lifetimeSeconds <= kMaxCodeLifetimeSeconds;
            }
            case MessageType::ConnectRequest: {
                const auto b = decodeAs<ConnectRequest>(message);
                return isValidDeviceNumber(b.deviceNumber) && isValidSessionCode(b.sessionCode) &&
                       isWithinBounds(b.stream) &&
                       (b.operatorName.empty() || isValidOperatorName(b.operatorName));
            }
            case MessageType::SessionOffer: {
                const auto b = decodeAs<SessionOffer>(message);
                return b.operatorName.empty() || isValidOperatorName(b.operatorName);
            }
            case MessageType::ApprovalDecision: {
                const auto b = decodeAs<ApprovalDecision>(message);
                // Remote control without approval is rejected, so a refusal must have
                // remoteControl false.
                return b.approved || !b.remoteControl;
            }
            case MessageType::SessionActive: {
                const auto b = decodeAs<SessionActive>(message);
                // grantFlags must be 0..3, and the stream must be within the profile bounds.
                return b.grantFlags <= 3 && isWithinBounds(b.stream);
            }
            case MessageType::SessionEnded:
                return isValidEndReason(decodeAs<SessionEnded>(message).reason);
            case MessageType::RequestFailed:
                return isValidEndReason(decodeAs<RequestFailed>(message).reason);
            case MessageType::ClipboardPermission:
                // The decode itself enforces the 0-or-2 rule, so reaching the return means the
                // content is valid.
                decodeAs<ClipboardPermission>(message);
                return true;
            case MessageType::StreamSettings:
                return isWithinBounds(decodeAs<StreamSettings>(message).stream);
            case MessageType::VideoFormat: {
                const auto b = decodeAs<VideoFormat>(message);
                // Any valid bit rate: only the picture size and rate are announced.
                return isWithinBounds(
                    QualityProfile{b.width, b.height, kMinProfileBitRate, b.frameRate});
            }
            case MessageType::InputEvent:
                return isValidInputEvent(decodeAs<InputEventMessage>(message).event);
            case MessageType::ClipboardData:
                return validClipboardData(decodeAs<ClipboardData>(message));
            case MessageType::ViewState:
                // A zero sequence is rejected.
                return decodeAs<ViewState>(message).sequence != 0;
            case MessageType::SelectMonitor:
                // A zero serial is rejected.
                return decodeAs<SelectMonitor>(message).serial != 0;
            case MessageType::MonitorList:
                return validMonitorList(decodeAs<MonitorList>(message));
            case MessageType::PointerEvent: {
                const auto b = decodeAs<PointerEvent>(message);
                // Only raw kind bytes 0..2 are allowed, and then the usual per-kind rules apply.
                return b.layoutGeneration != 0 && static_cast<std::uint8_t>(b.event.kind) <= 2 &&
                       isValidInputEvent(b.event);
            }
            case MessageType::FileTransfer:
                return validFileTransfer(decodeAs<FileTransfer>(message));
            case MessageType::ViewerReady:
            case MessageType::RenewCode:
            case MessageType::EndSession:
            case MessageType::Heartbeat:
            case MessageType::HeartbeatReply:
            case MessageType::VideoAccessUnit:
            case MessageType::DeviceHello:
            case MessageType::DeviceChallenge:
            case MessageType::DeviceProof:
            case MessageType::DeviceInUse:
                // These bodies have no content rule; only their payload length is checked, through
                // payloadBounds.
                return true;
        }
    } catch (...) {
        return false;
    }
    // Reached for a type value not named in the switch.
    return false;
}

}  // namespace tarvolin::remote
