// The conversations of the relay: what each client message leads to, from the
// first Hello or DeviceHello to the end of a session.
#include <array>
#include <stdexcept>
#include <string>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base/byte_reader.h"
#include "base/debug_log.h"
#include "relay/framing.h"
#include "relay_server_impl.h"

namespace tarvolin::remote::relay {
namespace {

// Fills the whole span from OpenSSL's generator and throws instead of returning bytes that may not
// be random; challenges, codes and session ids all come from here.
void randomBytes(std::span<std::uint8_t> out) {
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        throw std::runtime_error("Random generation failed");
    }
}

// With the 0..99,999,999 range named below, 42 × 100,000,000 = 4,200,000,000 is the largest
// multiple that fits under 2^32 = 4,294,967,296. So each code comes from exactly 42 values, and
// about 2.2% of draws are repeated.
std::uint32_t randomCode() {
    // Uniform over 0..99,999,999: draw again above the largest multiple.
    constexpr std::uint32_t kLimit = 42 * (kMaxSessionCode + 1);
    for (;;) {
        std::array<std::uint8_t, 4> b{};
        randomBytes(b);
        const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | b[3];
        if (v < kLimit) {
            return v % (kMaxSessionCode + 1);
        }
    }
}

// Reads eight random bytes big-endian into one id; the caller rejects 0 and ids already in use.
std::uint64_t randomId() {
    std::array<std::uint8_t, 8> b{};
    randomBytes(b);
    std::uint64_t v = 0;
    for (std::uint8_t x : b) {
        v = (v << 8) | x;
    }
    return v;
}

// CRYPTO_memcmp takes the same time wherever the four bytes differ, so the time a ConnectRequest
// takes says nothing about how near its code was.
bool sameCode(std::uint32_t a, std::uint32_t b) {
    std::array<std::uint8_t, 4> x{};
    std::array<std::uint8_t, 4> y{};
    storeU32(x.data(), a);
    storeU32(y.data(), b);
    return CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

// The relay's own messages: a client that sends one of these is broken.
bool relayOnly(std::uint8_t type) {
    switch (static_cast<MessageType>(type)) {
        case MessageType::ViewerReady:
        case MessageType::HostRegistered:
        case MessageType::SessionOffer:
        case MessageType::SessionActive:
        case MessageType::SessionEnded:
        case MessageType::RequestFailed:
        case MessageType::HeartbeatReply:
        case MessageType::DeviceChallenge:
        case MessageType::DeviceInUse:
            return true;
        default:
            return false;
    }
}

// Whether a session message of `type` may travel from the Host (or the Viewer).
bool allowedDirection(std::uint8_t type, bool fromHost) {
    // Unlisted types, ApprovalDecision and EndSession among them, return false, and
    // onSessionMessage then ends the session.
    switch (static_cast<MessageType>(type)) {
        case MessageType::ClipboardPermission:
        case MessageType::ClipboardData:
        case MessageType::ViewState:  // the Viewer's, and the Host's echo
        case MessageType::FileTransfer:
            return true;
        case MessageType::VideoFormat:
        case MessageType::VideoAccessUnit:
        case MessageType::MonitorList:
            return fromHost;
        case MessageType::StreamSettings:
        case MessageType::InputEvent:
        case MessageType::SelectMonitor:
        case MessageType::PointerEvent:
            return !fromHost;
        default:
            return false;
    }
}
}  // namespace

// Relay-only types are refused and a Heartbeat is answered before the stage is looked at, so both
// hold in every stage, Handshake included. Session messages pass only once a connection is a
// Viewer or a registered Host; anything the current stage does not expect is a protocol error.
void RelayServer::Impl::handle(Connection& c, RelayMessage&& message) {
    const auto type = message.messageType();
    if (relayOnly(message.type)) {
        protocolError(c, std::string(messageName(message.type)) + " is sent only by the relay");
        return;
    }
    if (type == MessageType::Heartbeat) {
        send(c, encode(HeartbeatReply{decodeAs<Heartbeat>(message).sequence}));
        return;
    }
    switch (c.stage) {
        // In Handshake every message but a Heartbeat falls through to the protocol error below.
        case Stage::Handshake:
            break;
        case Stage::AwaitingHello:
            if (type == MessageType::Hello) {
                onHello(c, message);
                return;
            }
            if (type == MessageType::DeviceHello) {
                onDeviceHello(c, message);
                return;
            }
            break;
        case Stage::HostChallenged:
            if (type == MessageType::DeviceProof) {
                onDeviceProof(c, message);
                return;
            }
            break;
        case Stage::Viewer:
            if (type == MessageType::ConnectRequest) {
                onConnectRequest(c, message);
                return;
            }
            if (carriesSessionId(message.type)) {
                onSessionMessage(c, std::move(message));
                return;
            }
            break;
        case Stage::Host:
            if (type == MessageType::RenewCode) {
                onRenewCode(c);
                return;
            }
            if (carriesSessionId(message.type)) {
                onSessionMessage(c, std::move(message));
                return;
            }
            break;
    }
    protocolError(c, std::string("unexpected ") + std::string(messageName(message.type)));
}

void RelayServer::Impl::onHello(Connection& c, const RelayMessage& message) {
    if (decodeAs<Hello>(message).role != ClientRole::Viewer) {
        // Every Host proves a device identity; an anonymous Host is not served.
        protocolError(c, "Hello as a Host without a device identity");
        return;
    }
    // From here handle accepts ConnectRequest and session messages from this connection.
    c.stage = Stage::Viewer;
    ++counters.viewersReady;
    debugLog("relay: connection " + std::to_string(c.id) + " is a Viewer");
    send(c, encode(ViewerReady{}));
}

// The public key is kept unverified; nothing is registered until onDeviceProof checks a signature
// over this fresh challenge.
void RelayServer::Impl::onDeviceHello(Connection& c, const RelayMessage& message) {
    c.publicKey = decodeAs<DeviceHello>(message).publicKey;
    randomBytes(c.challenge);
    c.stage = Stage::HostChallenged;
    send(c, encode(DeviceChallenge{c.challenge}));
}

void RelayServer::Impl::onDeviceProof(Connection& c, const RelayMessage& message) {
    const auto signature = decodeAs<DeviceProof>(message).signature;
    std::array<std::uint8_t, kChannelBindingSize> binding{};
    // The proof is checked against the stored key and challenge and against a binding exported
    // from this connection's TLS channel; a failed export counts as a failed proof.
    if (!c.channel->exportBinding(binding) ||
        !device::verifyDeviceProof(c.publicKey, c.challenge, binding, signature)) {
        protocolError(c, "device proof did not verify");
        return;
    }
    std::uint32_t number = 0;
    try {
        number = device::deviceNumber(c.publicKey);
    } catch (const std::exception& error) {
        protocolError(c, error.what());
        return;
    }
    // An entry whose connection no longer exists does not block: it is overwritten below.
    if (const auto d = devices.find(number); d != devices.end() && find(d->second) != nullptr) {
        // The connection that holds the number keeps it.
        ++counters.devicesInUse;
        // The refused connection stays in HostChallenged and is set draining with a reason, rather
        // than failed with a protocol error.
        c.draining = true;
        c.closeReason = "device " + formatDeviceNumber(number) + " is in use by connection " +
                        std::to_string(d->second);
        send(c, encode(DeviceInUse{}));
        return;
    }
    c.device = number;
    devices[number] = c.id;
    c.stage = Stage::Host;
    ++counters.hostsRegistered;
    debugLog("relay: connection " + std::to_string(c.id) + " registered device " +
             formatDeviceNumber(number));
    issueCode(c);
}

// Replaces any earlier code of this Host and restarts its lifetime from now.
void RelayServer::Impl::issueCode(Connection& host) {
    host.code = randomCode();
    host.codeExpiry = clock.now() + config.codeLifetime;
    send(host, encode(HostRegistered{host.device, *host.code,
                                     static_cast<std::uint32_t>(config.codeLifetime.count())}));
}

void RelayServer::Impl::onRenewCode(Connection& c) {
    if (c.session != 0) {
        // A Host in a session takes no HostRegistered; it asks again later.
        debugLog("relay: connection " + std::to_string(c.id) + " asked for a code while busy");
        return;
    }
    issueCode(c);
}

void RelayServer::Impl::requestFailed(Connection& viewer) {
    ++counters.requestsFailed;
    send(viewer, encode(RequestFailed{static_cast<std::uint8_t>(EndReason::Unavailable)}));
}

// A Viewer already in a session is refused before anything is counted against its address.
void RelayServer::Impl::onConnectRequest(Connection& c, const RelayMessage& message) {
    if (c.session != 0) {
        requestFailed(c);
        return;
    }
    const ConnectRequest request = decodeAs<ConnectRequest>(message);
    const TimePoint now = clock.now();
    const auto d = devices.find(request.deviceNumber);
    Connection* host = d == devices.end() ? nullptr : find(d->second);
    // The host is looked up before the gate so that recordFailure learns whether the device is
    // online, even for a request refused outright.
    if (!guesses.allowed(c.addressKey, request.deviceNumber, now)) {
        guesses.recordFailure(c.addressKey, request.deviceNumber, host != nullptr, now);
        requestFailed(c);
        return;
    }
    // Every part is looked at whatever the outcome of the others; the answer
    // never says which part was wrong.
    bool codeMatches = false;
    bool codeLive = false;
    if (host != nullptr && host->code) {
        codeMatches = sameCode(*host->code, request.sessionCode);
        codeLive = now < host->codeExpiry;
    }
    // A right code past its expiry, or any code for a device not online, counts as a failure just
    // like a wrong code.
    if (!(codeMatches && codeLive)) {
        // When recordFailure returns true for an online device, an idle Host gets a fresh code at
        // once. A Host in a session is left without one until it sends RenewCode.
        if (guesses.recordFailure(c.addressKey, request.deviceNumber, host != nullptr, now) &&
            host != nullptr) {
            ++counters.codesRotated;
            debugLog("relay: device " + formatDeviceNumber(host->device) +
                     ": code replaced after repeated failed requests");
            if (host->session == 0) {
                issueCode(*host);
            } else {
                host->code.reset();
            }
        }
        requestFailed(c);
        return;
    }
    // Tested only after the code has passed, and without using it up, so the Viewer gets the same
    // RequestFailed as for a wrong code.
    if (host->session != 0 || host->draining) {
        requestFailed(c);
        return;
    }
    // A code opens one session; the Host asks for a new one afterwards.
    host->code.reset();
    Session s;
    // 0 marks "no session" in Connection::session, so it is never an id; an id already live is
    // drawn again.
    do {
        s.id = randomId();
    } while (s.id == 0 || sessions.contains(s.id));
    s.serial = nextSessionSerial++;
    s.host = host->id;
    s.viewer = c.id;
    s.offerDeadline = now + config.offerTimeout;
    s.stream = request.stream;
    host->session = s.id;
    c.session = s.id;
    // The operator name reaches the Host only when both channels report namedRequest; the Viewer's
    // offer never carries one.
    const bool named = host->channel->namedRequest() && c.channel->namedRequest();
    ++counters.sessionsOffered;
    debugLog("relay: session " + std::to_string(s.serial) + " offered: viewer connection " +
             std::to_string(c.id) + " to host connection " + std::to_string(host->id));
    const std::uint64_t id = s.id;
    // id is copied first because s is moved into the map.
    sessions.emplace(id, std::move(s));
    send(*host, encode(SessionOffer{named ? request.operatorName : std::string()}, id));
    send(c, encode(SessionOffer{}, id));
}

// EndSession and the Host's first ApprovalDecision are acted on by the relay. Anything else is
// forwarded only while the session is active and the type fits the sender's side; otherwise the
// session ends. A receiver queue at or over config.queueLimit pauses the sender.
void RelayServer::Impl::onSessionMessage(Connection& c, RelayMessage&& message) {
    const auto it = sessions.find(message.sessionId);
    if (it == sessions.end() || (it->second.host != c.id && it->second.viewer != c.id)) {
        // A session that just ended, or one this client is no part of: the
        // message goes nowhere and touches nothing.
        ++counters.messagesDropped;
        return;
    }
    Session& s = it->second;
    const bool fromHost = s.host == c.id;
    const auto type = message.messageType();
    if (type == MessageType::EndSession) {
        endSession(s.id, EndReason::EndedByParty);
        return;
    }
    // A decision from the Viewer, or one after activation, falls through and ends the session at
    // the allowedDirection check.
    if (type == MessageType::ApprovalDecision && fromHost && !s.active) {
        const ApprovalDecision decision = decodeAs<ApprovalDecision>(message);
        if (!decision.approved) {
            endSession(s.id, EndReason::Rejected);
            return;
        }
        s.active = true;
        ++counters.sessionsActivated;
        debugLog("relay: session " + std::to_string(s.serial) + " active");
        const SessionActive active{static_cast<std::uint8_t>(decision.remoteControl ? 1 : 0),
                                   s.stream};
        // Both parties are approved now: session frames of any size may come.
        if (Connection* viewer = find(s.viewer)) {
            // The Viewer may already be gone; then only the Host's gate is raised.
            viewer->gate.setLimit(kMaxPayloadSize);
            send(*viewer, encode(active, s.id));
        }
        c.gate.setLimit(kMaxPayloadSize);
        send(c, encode(active, s.id));
        return;
    }
    Connection* other = find(fromHost ? s.viewer : s.host);
    if (other == nullptr) {
        // The other party is going away; its leaving ends the session.
        ++counters.messagesDropped;
        return;
    }
    if (!s.active || !allowedDirection(message.type, fromHost)) {
        debugLog("relay: session " + std::to_string(s.serial) + ": " +
                 std::string(messageName(message.type)) + " from the " +
                 (fromHost ? "host" : "viewer") + " is not allowed now");
        endSession(s.id, EndReason::EndedByParty);
        return;
    }
    ++counters.messagesForwarded;
    counters.bytesForwarded += message.frameSize();
    send(*other, std::move(message), false);
    // overLimitSince is set only on the first crossing, so it keeps the time the receiver first
    // fell behind; endSession clears it.
    if (other->writer.bytesQueued() >= config.queueLimit) {
        // The receiver is behind: hold this sender back until it catches up.
        if (!other->overLimitSince) {
            other->overLimitSince = clock.now();
        }
        pause(c);
    }
}

// The session is moved out and erased before either party is touched, so a repeated call for the
// same id returns at once. Each party still connected loses its session link and slow-receiver
// time. It gets SessionEnded unless it departed or is closing, and it is resumed unless closing.
void RelayServer::Impl::endSession(std::uint64_t sessionId, EndReason reason,
                                   std::uint64_t departed) {
    const auto it = sessions.find(sessionId);
    if (it == sessions.end()) {
        return;
    }
    const Session s = std::move(it->second);
    sessions.erase(it);
    // reason indexes the seven-slot sessionsEnded array, so EndReason values must stay within
    // 0..6.
    ++counters.sessionsEnded[static_cast<std::size_t>(reason)];
    debugLog("relay: session " + std::to_string(s.serial) + " ended, reason " +
             std::to_string(static_cast<int>(reason)));
    for (const std::uint64_t id : {s.host, s.viewer}) {
        // A party already removed from connections is skipped.
        const auto found = connections.find(id);
        if (found == connections.end()) {
            continue;
        }
        Connection& party = *found->second;
        party.session = 0;
        party.overLimitSince.reset();
        if (reason == EndReason::TooSlow) {
            // What is still queued for the session would only delay the news.
            party.writer.cancel(sessionId);
        }
        if (id != departed && !party.closing) {
            send(party, encode(SessionEnded{static_cast<std::uint8_t>(reason)}, sessionId));
        }
        if (!party.closing) {
            resume(party);
        }
    }
}

}  // namespace tarvolin::remote::relay
