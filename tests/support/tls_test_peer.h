// A scriptable TLS 1.3 server on loopback, for the cases a correct Relay never
// produces: certificates with the name only in the common name or the wrong
// name, no application protocol, a handshake that never completes, silence,
// floods and malformed conversations. Each accepted connection runs the test's
// behaviour on a thread of its own; the peer joins them when destroyed.
//
// Certificates come from a throw-away CA made at run time (TestCertificates).
// The peer must outlive nothing of the client's; destroy it before the folder
// that holds its certificates.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "relay/frame_reader.h"
#include "relay/relay_message.h"
#include "support/temp_dir.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tarvolin::remote::test {

enum class CertificateKind {
    Good,            // subject alternative names: DNS localhost, IP 127.0.0.1, IP ::1
    CommonNameOnly,  // CN=localhost and no alternative names
    WrongName,       // DNS relay.example.net, IP 10.11.12.13
};

// A CA and server certificates signed by it, as PEM files in a private folder.
class TestCertificates final {
public:
    TestCertificates();
    const std::filesystem::path& caFile() const noexcept { return caFile_; }
    std::filesystem::path certificateFile(CertificateKind kind) const;
    std::filesystem::path keyFile() const { return folder_ / "server.key"; }

private:
    TempDir folder_{"tarvolin-certs"};
    std::filesystem::path caFile_;
};

// One accepted connection, seen from the peer's behaviour.
class PeerConnection final {
public:
    PeerConnection(SSL* ssl, int socket, const std::atomic<bool>& stopping);

    // The next message, or nothing when `timeout` passes, the client leaves or
    // sends something invalid.
    std::optional<RelayMessage> receive(std::chrono::milliseconds timeout);
    // Writes the whole frame; false when the client is gone.
    bool send(const RelayMessage& message);
    // Writes raw bytes.
    bool sendBytes(std::span<const std::uint8_t> bytes);
    std::array<std::uint8_t, 32> exportBinding() const;
    bool namedRequest() const;
    bool stopping() const noexcept { return stopping_.load(); }
    // Reads and discards everything until the client leaves, counting bytes.
    void drain(std::atomic<std::uint64_t>& bytes);
    // Waits until the client closes the connection or the peer stops (at most `timeout`).
    void waitForClose(std::chrono::milliseconds timeout);

private:
    SSL* ssl_;
    int socket_;
    const std::atomic<bool>& stopping_;
    FrameReader reader_;
};

// The usual Relay answers, as far as a test needs them: Hello role 2 gets
// ViewerReady, Heartbeat gets HeartbeatReply (unless `answerHeartbeats` is
// false), DeviceHello gets a challenge and a verified proof HostRegistered.
// Everything else is kept in `received`. Runs until the client leaves.
struct RelayScript {
    bool answerHeartbeats = true;
    std::uint32_t sessionCode = 12'345'678;
    std::function<void(PeerConnection&, const RelayMessage&)> onMessage{};
};
void serveLikeRelay(PeerConnection& connection, const RelayScript& script = {});

class TlsTestPeer final {
public:
    struct Options {
        CertificateKind certificate = CertificateKind::Good;
        bool negotiateNamedRequest = true;
        bool completeHandshake = true;
        // The first this many connections never complete their handshake.
        int stallConnections = 0;
        // Time the peer lets pass before answering a handshake.
        std::chrono::milliseconds acceptDelay{0};
        std::string listenAddress = "127.0.0.1";
        std::function<void(PeerConnection&)> behaviour = [](PeerConnection& c) {
            serveLikeRelay(c);
        };
    };

    TlsTestPeer(const TestCertificates& certificates, Options options);
    ~TlsTestPeer();
    TlsTestPeer(const TlsTestPeer&) = delete;
    TlsTestPeer& operator=(const TlsTestPeer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    int accepted() const noexcept { return accepted_.load(); }
    // Connections whose client sent its first handshake bytes.
    int handshakesStarted() const noexcept { return handshakesStarted_.load(); }
    // Stalled connections that the client closed.
    int stalledClosed() const noexcept { return stalledClosed_.load(); }
    // The server name the last client sent (empty when none).
    std::string lastServerName() const {
        std::lock_guard lock(mutex_);
        return lastServerName_;
    }

private:
    void acceptLoop();
    void serve(UniqueFd socket, int index);

    Options options_;
    SSL_CTX* context_ = nullptr;
    UniqueFd listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakesStarted_{0};
    std::atomic<int> stalledClosed_{0};
    mutable std::mutex mutex_;
    std::string lastServerName_;
    std::list<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace tarvolin::remote::test
