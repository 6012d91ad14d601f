// The client side of the relay connection below the framing layer: name
// resolution, a non-blocking TCP connect over the resolved addresses with one
// deadline, the per-thread TLS 1.3 client context, and the TLS channel itself.
// Nothing here blocks except resolveRelay(). Errors are std::runtime_error with
// the fixed texts; TLS texts carry ": " and the library's error when it has one.
//
// Everything is used by the client loop thread only. A TlsChannel must not
// outlive the TlsClientContext it was made from.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "relay/byte_channel.h"
#include "relay/protocol_constants.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tarvolin::remote {

// Where the Relay is and which roots to trust.
struct RelayEndpoint {
    std::string host;    // a host name or an IP literal
    std::uint16_t port;  // TCP port
    std::string caFile;  // PEM file, the only trust source when not empty
};

struct SocketAddress {
    int family = 0;
    int type = 0;
    int protocol = 0;
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The socket address of an IP literal and a port (IPv6 when the text holds a
// ':'); the address stays zero when the literal does not parse.
SocketAddress ipSocketAddress(const std::string& literal, std::uint16_t port);
// The port of an IPv4 or IPv6 socket address.
std::uint16_t socketPort(const sockaddr_storage& address) noexcept;

// The system resolver's addresses for host:port, in its order. Blocks.
// Throws "TCP address resolution failed".
std::vector<SocketAddress> resolveRelay(const std::string& host, std::uint16_t port);

// A TCP connect over the addresses in order, one at a time, all within one
// deadline. step() never blocks.
class TcpConnector final {
  public:
    static constexpr auto kDeadline = std::chrono::seconds(4);

    TcpConnector(std::vector<SocketAddress> addresses, MonotonicClock::TimePoint now)
        : addresses_(std::move(addresses)), deadline_(now + kDeadline) {}

    // The connected socket, or an invalid one while not yet connected. Throws
    // "TCP connection timed out" or "TCP connection failed".
    UniqueFd step(MonotonicClock::TimePoint now);

  private:
    std::vector<SocketAddress> addresses_;
    std::size_t next_ = 0;
    UniqueFd pending_;
    MonotonicClock::TimePoint deadline_;
};

// One TLS 1.3 client context per loop thread.
class TlsClientContext final {
  public:
    // Throws "OpenSSL initialization", "TLS 1.3 context", "Configuring
    // application protocol negotiation", "Loading the configured CA", "Opening
    // the system trust store failed" or "No system trust roots were loaded".
    explicit TlsClientContext(const std::string& caFile);
    ~TlsClientContext();
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;

    SSL_CTX* get() const noexcept { return context_; }

  private:
    SSL_CTX* context_ = nullptr;
};

class TlsChannel final : public ByteChannel {
  public:
    // Takes the connected socket. Throws "Socket descriptor out of range for
    // OpenSSL", "Creating TLS channel", "Setting TLS IP verification" or
    // "Setting TLS DNS verification".
    TlsChannel(UniqueFd socket, const TlsClientContext& context, const std::string& host);
    ~TlsChannel() override;
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    // True when the handshake is done. Throws "TLS handshake or certificate
    // verification failed".
    bool handshakeStep();
    bool handshakeComplete() const noexcept { return handshakeComplete_; }
    // Whether the Relay selected the named-request application protocol.
    bool namedRequest() const noexcept { return namedRequest_; }

    IoResult read(std::span<std::uint8_t> into) override;
    IoResult write(std::span<const std::uint8_t> from) override;
    std::string failureDetail() override { return std::exchange(detail_, {}); }

    // 32 bytes of keying material under the device exporter label. Throws "TLS
    // device channel binding failed".
    std::array<std::uint8_t, kChannelBindingSize> exportBinding() const;

    int socket() const noexcept { return socket_.get(); }
    // Whether the TLS layer holds received bytes not yet read.
    bool hasBufferedData() const noexcept;

  private:
    UniqueFd socket_;
    SSL* ssl_ = nullptr;
    bool handshakeComplete_ = false;
    bool namedRequest_ = false;
    std::string detail_;
};

// One non-blocking SSL_read or SSL_write as a byte-channel outcome. The error
// queue is cleared first. On failure `detail` (when given) receives the
// library's error text; `wantsWrite` (when given) tells whether a would-block
// waits for the socket to take bytes.
IoResult sslRead(SSL* ssl, std::span<std::uint8_t> into, std::string* detail = nullptr,
                 bool* wantsWrite = nullptr);
IoResult sslWrite(SSL* ssl, std::span<const std::uint8_t> from, std::string* detail = nullptr,
                  bool* wantsWrite = nullptr);

// A byte channel over a TLS session that someone else owns and set up.
class SslChannel final : public ByteChannel {
  public:
    explicit SslChannel(SSL* ssl) noexcept : ssl_(ssl) {}
    IoResult read(std::span<std::uint8_t> into) override {
        return sslRead(ssl_, into, &detail_, &wantsWrite_);
    }
    IoResult write(std::span<const std::uint8_t> from) override {
        return sslWrite(ssl_, from, &detail_, &wantsWrite_);
    }
    std::string failureDetail() override { return std::exchange(detail_, {}); }
    bool wantsWrite() const noexcept { return wantsWrite_; }

  private:
    SSL* ssl_;
    std::string detail_;
    bool wantsWrite_ = false;
};

// The library's error string for the error queue's oldest entry (at most 191
// characters), and clears the queue; empty when nothing is queued.
std::string takeTlsError();
// `text`, or `text` + ": " + the library's queued error.
[[noreturn]] void throwTlsError(const std::string& text);

}  // namespace tarvolin::remote
