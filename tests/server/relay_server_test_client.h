// A hand-driven TLS client for relay server tests: it speaks frames directly,
// so a test can play a Host or a Viewer step by step, leave out what a real
// client always does (heartbeats, the named-request protocol) and send what a
// real client never sends (invalid frames, a proof over the wrong binding).
//
// Used by one test thread. Every wait is bounded by the timeout it is given.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/unique_fd.h"
#include "relay/device_proof.h"
#include "relay/frame_reader.h"
#include "relay/messages.h"
#include "relay/relay_message.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tarvolin::remote::test {

class RawRelayClient final {
  public:
    static constexpr auto kWait = std::chrono::seconds(5);

    // Connects to host:port and completes the TLS handshake (trusting only
    // `caFile`), offering the named-request protocol unless told not to.
    // Throws std::runtime_error when it cannot.
    // A non-zero `receiveBuffer` shrinks the socket's receive buffer, for a
    // client that is meant to fall behind.
    RawRelayClient(std::uint16_t port, const std::filesystem::path& caFile,
                   bool offerNamedRequest = true, const std::string& host = "127.0.0.1",
                   int receiveBuffer = 0);
    ~RawRelayClient();
    RawRelayClient(const RawRelayClient&) = delete;
    RawRelayClient& operator=(const RawRelayClient&) = delete;

    bool namedRequest() const;
    std::array<std::uint8_t, 32> exportBinding() const;

    // Writes the frame as it is, valid or not; false when the relay is gone.
    bool send(const RelayMessage& message, std::chrono::milliseconds timeout = kWait);
    bool sendBytes(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout = kWait);
    // The next message, or nothing on time-out, close or an invalid frame.
    std::optional<RelayMessage> receive(std::chrono::milliseconds timeout = kWait);
    // The next message that is not a HeartbeatReply.
    std::optional<RelayMessage> next(std::chrono::milliseconds timeout = kWait);
    // Reads and drops raw bytes until `bytes` have come or `timeout` passes;
    // how many came.
    std::uint64_t drain(std::uint64_t bytes, std::chrono::milliseconds timeout);
    // True when the relay closes the connection within `timeout` (anything it
    // sends before is read and dropped).
    bool closedByRelay(std::chrono::milliseconds timeout = kWait);

    // Hello as a Viewer; true on ViewerReady.
    bool helloAsViewer();
    // The device proof for `identity`; the HostRegistered (or DeviceInUse)
    // that answers it, or nothing.
    std::optional<RelayMessage> registerHost(const device::Identity& identity);

    int socket() const noexcept { return socket_.get(); }

  private:
    bool waitFor(short events, std::chrono::milliseconds timeout);

    UniqueFd socket_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    FrameReader reader_;
};

// A stream parameters block that passes the rules.
StreamParameters testStream();

// An identity made from 32 copies of `seed`.
std::shared_ptr<const device::Identity> testIdentity(std::uint8_t seed);

}  // namespace tarvolin::remote::test
