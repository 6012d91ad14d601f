/*
 * Turns relay frames into one text line each. `dumpFrames` supplies all the bytes to an in-memory
 * channel and pulls messages through the relay's `FrameReader`. It writes a fixed header for each
 * message, followed by `describeBody`'s JSON. `describeBody` switches on the message type, decodes
 * the typed body with `decodeAs` and assembles fields with the small `Json` builder, the `quoted`,
 * `hex`, `bulk` and `boolean` helpers producing each field's raw JSON text. `parseHex` is separate
 * and only prepares input bytes.
 */
#include "wire/wire_dump.h"

#include <cstdio>
#include <stdexcept>

#include "base/utf.h"
#include "relay/frame_reader.h"
#include "relay/memory_channel.h"
#include "relay/messages.h"

namespace tarvolin::remote::tools {
namespace {

// Bulk payloads such as video data show only this many leading bytes.
constexpr std::size_t kHeadBytes = 16;

// Lowercase, two digits per byte, high nibble first: {0x0A, 0xFF} gives "0aff", and an empty span
// gives "".
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Valid UTF-8 becomes a JSON string; anything else becomes an object {"hex":"..."} holding the raw
// bytes in hex, so the output line stays valid text either way.
std::string quoted(std::string_view text) {
    if (!isValidUtf8(text)) {
        return "{\"hex\":\"" +
               hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) + "\"}";
    }
    std::string out = "\"";
    // Bytes of multi-byte UTF-8 sequences are 0x80 or above and are copied through unescaped.
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Bulk data: its length and the first bytes.
std::string bulk(std::span<const std::uint8_t> data) {
    // A 40-byte payload gives {"length":40,"head":"..."} with 32 hex digits; a payload shorter
    // than 16 bytes is shown in full.
    return "{\"length\":" + std::to_string(data.size()) + ",\"head\":\"" +
           hex(data.first(std::min(data.size(), kHeadBytes))) + "\"}";
}

std::string boolean(bool value) {
    return value ? "true" : "false";
}

// Builds one JSON object. `raw` is inserted verbatim, so callers pass text that is already JSON
// (`quoted`, `boolean`, a number or a nested `str()`). Names are not escaped and here are always
// literals. Each call returns the builder so calls chain.
class Json {
  public:
    Json& field(std::string_view name, const std::string& raw) {
        // A comma precedes every field except the first.
        body_ += (body_.empty() ? "" : ",") + std::string("\"") + std::string(name) + "\":" + raw;
        return *this;
    }
    Json& number(std::string_view name, std::uint64_t value) {
        return field(name, std::to_string(value));
    }
    Json& signedNumber(std::string_view name, std::int64_t value) {
        return field(name, std::to_string(value));
    }
    // A builder with no fields yields "{}".
    std::string str() const { return "{" + body_ + "}"; }

  private:
    std::string body_;
};

std::string stream(const StreamParameters& s) {
    return Json()
        .number("width", s.width)
        .number("height", s.height)
        .number("bitRate", s.bitRate)
        .number("frameRate", s.frameRate)
        .str();
}

std::string event(const InputEvent& e) {
    static constexpr const char* kinds[] = {"PointerMove", "Wheel",     "Button",    "KeyDown",
                                            "KeyUp",       "Character", "ReleaseAll"};
    // The kind's numeric value indexes the name table; values past its end print as "Unknown".
    const auto kind = static_cast<std::size_t>(e.kind);
    Json json;
    json.field("kind", quoted(kind < std::size(kinds) ? kinds[kind] : "Unknown"))
        .number("a", e.a)
        .number("b", e.b);
    // A wheel event shows its signed delta from `wheelDelta` in place of the unsigned c field.
    if (e.kind == InputEventKind::Wheel) {
        json.signedNumber("delta", wheelDelta(e));
    } else {
        json.number("c", e.c);
    }
    return json.str();
}

std::string fileTransfer(const FileTransfer& t) {
    // Names are looked up by the op's numeric value; only Offer, Entry, Content and FileDigest add
    // fields beyond op and transferId.
    static constexpr const char* ops[] = {"",           "Offer",    "Accept", "Entry", "Content",
                                          "FileDigest", "BatchEnd", "Cancel", "Ack"};
    Json json;
    json.field("op", quoted(ops[static_cast<std::size_t>(t.op)]))
        .number("transferId", t.transferId);
    switch (t.op) {
        case TransferOp::Offer:
            json.number("totalBytes", t.totalBytes)
                .number("entryCount", t.entryCount)
                .field("clipboardCopy", boolean(t.clipboardCopy));
            break;
        case TransferOp::Entry:
            json.field("kind", quoted(t.isFile ? "file" : "folder"))
                .number("size", t.size)
                .field("path", quoted(t.path));
            break;
        case TransferOp::Content:
            json.field("data", bulk(t.data));
            break;
        case TransferOp::FileDigest:
            json.field("digest", quoted(hex(t.digest)));
            break;
        default:
            break;
    }
    return json.str();
}

}  // namespace

// `high` holds a pending first digit, or -1 when none is pending. White space may fall between a
// byte's two digits, so "0 a" gives 0x0a. A trailing lone digit, as in "0Af", rejects the whole
// input. Empty or all-space text gives an empty vector.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text) {
    std::vector<std::uint8_t> out;
    int high = -1;
    for (const char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            continue;
        } else {
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        return std::nullopt;
    }
    return out;
}

std::string describeBody(const RelayMessage& m) {
    // Each case decodes the typed body and lists its fields; a type value outside these cases
    // reaches the final "{}".
    switch (m.messageType()) {
        case MessageType::Hello:
            return Json()
                .field("role",
                       quoted(decodeAs<Hello>(m).role == ClientRole::Host ? "Host" : "Viewer"))
                .str();
        case MessageType::HostRegistered: {
            const auto b = decodeAs<HostRegistered>(m);
            return Json()
                .number("deviceNumber", b.deviceNumber)
                .field("sessionCode", quoted(formatSessionCode(b.sessionCode)))
                .number("lifetime", b.lifetimeSeconds)
                .str();
        }
        case MessageType::ConnectRequest: {
            const auto b = decodeAs<ConnectRequest>(m);
            Json json;
            json.number("deviceNumber", b.deviceNumber)
                .field("sessionCode", quoted(formatSessionCode(b.sessionCode)))
                .field("stream", stream(b.stream));
            // An empty operator name is omitted rather than printed as "".
            if (!b.operatorName.empty()) {
                json.field("operatorName", quoted(b.operatorName));
            }
            return json.str();
        }
        case MessageType::SessionOffer: {
            const auto b = decodeAs<SessionOffer>(m);
            // An offer without an operator name prints as an empty object.
            return b.operatorName.empty()
                       ? "{}"
                       : Json().field("operatorName", quoted(b.operatorName)).str();
        }
        case MessageType::ApprovalDecision: {
            const auto b = decodeAs<ApprovalDecision>(m);
            return Json()
                .field("approved", boolean(b.approved))
                .field("remoteControl", boolean(b.remoteControl))
                .str();
        }
        case MessageType::SessionActive: {
            const auto b = decodeAs<SessionActive>(m);
            return Json()
                .number("grantFlags", b.grantFlags)
                .field("stream", stream(b.stream))
                .str();
        }
        case MessageType::SessionEnded:
        case MessageType::RequestFailed: {
            // Both types describe their body as the first payload byte, a reason code shown with
            // its text from `endReasonText`.
            const std::uint8_t reason = m.payload[0];
            return Json()
                .number("reason", reason)
                .field("text", quoted(endReasonText(reason)))
                .str();
        }
        case MessageType::Heartbeat:
            return Json().number("sequence", decodeAs<Heartbeat>(m).sequence).str();
        case MessageType::HeartbeatReply:
            return Json().number("sequence", decodeAs<HeartbeatReply>(m).sequence).str();
        case MessageType::ClipboardPermission:
            return Json().field("enabled", boolean(decodeAs<ClipboardPermission>(m).enabled)).str();
        case MessageType::StreamSettings:
            return Json().field("stream", stream(decodeAs<StreamSettings>(m).stream)).str();
        case MessageType::VideoFormat: {
            const auto b = decodeAs<VideoFormat>(m);
            return Json()
                .number("width", b.width)
                .number("height", b.height)
                .number("frameRate", b.frameRate)
                .str();
        }
        case MessageType::VideoAccessUnit: {
            const auto b = decodeAs<VideoAccessUnit>(m);
            return Json().number("timestamp", b.timestamp).field("data", bulk(b.data)).str();
        }
        case MessageType::InputEvent:
            return Json().field("event", event(decodeAs<InputEventMessage>(m).event)).str();
        case MessageType::ClipboardData: {
            std::string entries;
            // Entries are joined into a JSON array; a message with no entries gives "entries":[].
            for (const ClipboardEntry& e : decodeAs<ClipboardData>(m).entries) {
                entries += (entries.empty() ? "" : ",") +
                           Json().number("format", e.format).field("data", bulk(e.data)).str();
            }
            return Json().field("entries", "[" + entries + "]").str();
        }
        case MessageType::ViewState: {
            const auto b = decodeAs<ViewState>(m);
            return Json().number("sequence", b.sequence).field("visible", boolean(b.visible)).str();
        }
        case MessageType::SelectMonitor: {
            const auto b = decodeAs<SelectMonitor>(m);
            return Json().number("serial", b.serial).number("monitorId", b.monitorId).str();
        }
        case MessageType::MonitorList: {
            const auto b = decodeAs<MonitorList>(m);
            std::string entries;
            for (const MonitorEntry& e : b.entries) {
                entries += (entries.empty() ? "" : ",") + Json()
                                                              .number("id", e.id)
                                                              .signedNumber("left", e.left)
                                                              .signedNumber("top", e.top)
                                                              .signedNumber("right", e.right)
                                                              .signedNumber("bottom", e.bottom)
                                                              .number("dpiX", e.dpiX)
                                                              .number("dpiY", e.dpiY)
                                                              .number("orientation", e.orientation)
                                                              .field("primary", boolean(e.primary))
                                                              .field("name", quoted(e.name))
                                                              .str();
            }
            return Json()
                .number("layoutGeneration", b.layoutGeneration)
                .number("answeredSerial", b.answeredSerial)
                .number("selectedMonitor", b.selectedMonitor)
                .field("entries", "[" + entries + "]")
                .str();
        }
        case MessageType::PointerEvent: {
            const auto b = decodeAs<PointerEvent>(m);
            return Json()
                .number("layoutGeneration", b.layoutGeneration)
                .field("event", event(b.event))
                .str();
        }
        case MessageType::FileTransfer:
            return fileTransfer(decodeAs<FileTransfer>(m));
        case MessageType::DeviceHello:
            return Json().field("publicKey", quoted(hex(decodeAs<DeviceHello>(m).publicKey))).str();
        case MessageType::DeviceChallenge:
            return Json()
                .field("challenge", quoted(hex(decodeAs<DeviceChallenge>(m).challenge)))
                .str();
        case MessageType::DeviceProof:
            return Json().field("signature", quoted(hex(decodeAs<DeviceProof>(m).signature))).str();
        // These types carry no body fields worth listing.
        case MessageType::ViewerReady:
        case MessageType::RenewCode:
        case MessageType::EndSession:
        case MessageType::DeviceInUse:
            return "{}";
    }
    return "{}";
}

// All bytes are supplied before reading, and named-request mode is set before the first read so
// every frame is parsed the same way. The loop ends when `readMessage` returns nothing. A
// `std::runtime_error` from the reader prints one ERROR line after any OK lines already written.
// An input that stops inside a frame is caught afterwards by `midFrame()`. Empty input returns 0
// with no output.
int dumpFrames(std::span<const std::uint8_t> bytes, bool namedRequest, std::ostream& out) {
    MemoryChannel channel;
    channel.supply(bytes);
    FrameReader reader;
    reader.setNamedRequest(namedRequest);
    try {
        while (auto message = reader.readMessage(channel)) {
            // `int{}` prints the type as a number even if it is stored in a character-sized
            // integer.
            out << "OK " << int{message->type} << ' ' << messageName(message->type) << ' '
                << message->sessionId << ' ' << message->payload.size() << ' '
                << describeBody(*message) << '\n';
        }
    } catch (const std::runtime_error& error) {
        out << "ERROR " << error.what() << '\n';
        return 1;
    }
    if (reader.midFrame()) {
        out << "ERROR Incomplete frame at end of input\n";
        return 1;
    }
    return 0;
}

}  // namespace tarvolin::remote::tools
