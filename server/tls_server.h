// The server side of the relay's TLS: one context with the certificate chain
// and key (TLS 1.3 only, the named-request protocol selected when a client
// offers it), and one non-blocking channel per accepted socket that the frame
// reader and writer use.
//
// Used by the server's event-loop thread only. Channels must not outlive the
// context they were made from.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "relay/byte_channel.h"
#include "relay/protocol_constants.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace tarvolin::remote::relay {

class TlsServerContext final {
  public:
    // Loads the whole PEM chain (sent in full in every handshake) and the key.
    // Throws std::runtime_error "Loading the relay certificate chain", "Loading
    // the relay private key" or "The relay private key does not match its
    // certificate", with the library's error after ": ".
    TlsServerContext(const std::string& chainFile, const std::string& keyFile);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    SSL_CTX* get() const noexcept { return context_; }

  private:
    SSL_CTX* context_ = nullptr;
};

class ServerTlsChannel final : public ByteChannel {
  public:
    enum class Handshake { Done, Pending, Failed };

    // Takes the accepted, non-blocking socket. Throws std::runtime_error
    // "Creating TLS channel" when the library cannot make a session.
    ServerTlsChannel(UniqueFd socket, const TlsServerContext& context);
    ~ServerTlsChannel() override;
    ServerTlsChannel(const ServerTlsChannel&) = delete;
    ServerTlsChannel& operator=(const ServerTlsChannel&) = delete;

    Handshake handshakeStep();
    bool handshakeComplete() const noexcept { return handshakeComplete_; }
    bool namedRequest() const noexcept { return namedRequest_; }
    // Whether the last step or transfer waits for the socket to become writable.
    bool wantsWrite() const noexcept { return wantsWrite_; }

    IoResult read(std::span<std::uint8_t> into) override;
    IoResult write(std::span<const std::uint8_t> from) override;
    std::string failureDetail() override { return std::exchange(detail_, {}); }

    // The channel binding a device proof signs, computed on this side of the
    // session; false when it cannot be exported.
    bool exportBinding(std::array<std::uint8_t, kChannelBindingSize>& binding) const;
    bool hasBufferedData() const noexcept;
    int socket() const noexcept { return socket_.get(); }
    // Sends the close notification once, without waiting for the client's.
    void shutdown() noexcept;

  private:
    UniqueFd socket_;
    SSL* ssl_ = nullptr;
    bool handshakeComplete_ = false;
    bool namedRequest_ = false;
    bool wantsWrite_ = false;
    bool shutDown_ = false;
    std::string detail_;
};

}  // namespace tarvolin::remote::relay
