// Arbitrary messages for every decoder: the first byte picks the type, the next
// eight the session id, the rest is the payload. A message that passes isValid
// must decode, and encoding what was decoded must give the same payload back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_reader.h"
#include "relay/framing.h"
#include "relay/messages.h"

using namespace tarvolin::remote;

namespace {

// Decodes the payload as T and encodes the result again with the same session id. It traps unless
// the type and every payload byte come back unchanged, so decoding must lose nothing from any
// payload that isValid accepts.
template <typename T>
void roundTrip(const RelayMessage& message) {
    // Keeping message.sessionId means only the type and payload can differ, and those are what the
    // next line compares.
    const RelayMessage again = encode(decodeAs<T>(message), message.sessionId);
    if (again.type != message.type || again.payload != message.payload) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Nine bytes are the minimum: one type byte and eight session-id bytes. An input of exactly
    // nine bytes gives an empty payload.
    if (size < 9) {
        return 0;
    }
    // The type byte is reduced modulo 29 into 0..28, so most inputs hit a type value. For example,
    // 200 gives 200 - 6*29 = 26. Bytes 1..8 become the session id, and the rest is copied as the
    // payload.
    const RelayMessage message(static_cast<std::uint8_t>(data[0] % 29), loadU64(data + 1),
                               std::vector<std::uint8_t>(data + 9, data + size));
    // Decoders are only exercised on messages isValid accepts, so the decode step is expected not
    // to throw.
    if (!isValid(message)) {
        return 0;
    }
    // Each case pairs a message type with the struct its payload decodes to. A type value with no
    // case skips the round trip and simply returns.
    switch (message.messageType()) {
        case MessageType::Hello:
            roundTrip<Hello>(message);
            break;
        case MessageType::ViewerReady:
            roundTrip<ViewerReady>(message);
            break;
        case MessageType::HostRegistered:
            roundTrip<HostRegistered>(message);
            break;
        case MessageType::RenewCode:
            roundTrip<RenewCode>(message);
            break;
        case MessageType::ConnectRequest:
            roundTrip<ConnectRequest>(message);
            break;
        case MessageType::SessionOffer:
            roundTrip<SessionOffer>(message);
            break;
        case MessageType::ApprovalDecision:
            roundTrip<ApprovalDecision>(message);
            break;
        case MessageType::SessionActive:
            roundTrip<SessionActive>(message);
            break;
        case MessageType::EndSession:
            roundTrip<EndSession>(message);
            break;
        case MessageType::SessionEnded:
            roundTrip<SessionEnded>(message);
            break;
        case MessageType::RequestFailed:
            roundTrip<RequestFailed>(message);
            break;
        case MessageType::Heartbeat:
            roundTrip<Heartbeat>(message);
            break;
        case MessageType::HeartbeatReply:
            roundTrip<HeartbeatReply>(message);
            break;
        case MessageType::ClipboardPermission:
            roundTrip<ClipboardPermission>(message);
            break;
        case MessageType::StreamSettings:
            roundTrip<StreamSettings>(message);
            break;
        case MessageType::VideoFormat:
            roundTrip<VideoFormat>(message);
            break;
        case MessageType::VideoAccessUnit:
            roundTrip<VideoAccessUnit>(message);
            break;
        case MessageType::InputEvent:
            // The InputEvent type decodes to InputEventMessage, not to a struct named after the
            // type.
            roundTrip<InputEventMessage>(message);
            break;
        case MessageType::ClipboardData:
            roundTrip<ClipboardData>(message);
            break;
        case MessageType::ViewState:
            roundTrip<ViewState>(message);
            break;
        case MessageType::SelectMonitor:
            roundTrip<SelectMonitor>(message);
            break;
        case MessageType::MonitorList:
            roundTrip<MonitorList>(message);
            break;
        case MessageType::PointerEvent:
            roundTrip<PointerEvent>(message);
            break;
        case MessageType::FileTransfer:
            roundTrip<FileTransfer>(message);
            break;
        case MessageType::DeviceHello:
            roundTrip<DeviceHello>(message);
            break;
        case MessageType::DeviceChallenge:
            roundTrip<DeviceChallenge>(message);
            break;
        case MessageType::DeviceProof:
            roundTrip<DeviceProof>(message);
            break;
        case MessageType::DeviceInUse:
            roundTrip<DeviceInUse>(message);
            break;
    }
    return 0;
}
