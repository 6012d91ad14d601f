/*
 * Implements the hand-driven test client. The constructor opens a non-blocking TCP socket and
 * waits a bounded time for the connection. It then drives an OpenSSL TLS 1.3 handshake that checks
 * the relay against the given CA file and the IP address in `host`. Every later call works on that
 * one SSL object: send and sendBytes write whole frames through an SslChannel, receive and next
 * read frames through the shared FrameReader, and drain and closedByRelay read raw bytes around
 * it. All waits poll the socket against steady_clock deadlines. The constructor tells the
 * FrameReader about the negotiated protocol as its last step, so no frame is read before the
 * reader knows it.
 */
#include "relay_server_test_client.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include "relay/framing.h"
#include "relay/protocol_constants.h"
#include "relay/tls_client.h"

namespace tarvolin::remote::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps an expired deadline to 0 ms. poll then returns at once, because a negative timeout would
// make poll wait with no limit.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

RawRelayClient::RawRelayClient(std::uint16_t port, const std::filesystem::path& caFile,
                               bool offerNamedRequest, const std::string& host, int receiveBuffer) {
    const SocketAddress endpoint = ipSocketAddress(host, port);
    // The socket is non-blocking, so connect and every SSL call return at once. Each wait goes
    // through waitFor with a bound instead.
    socket_.reset(::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int one = 1;
    ::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The receive buffer is set before connect because TCP fixes its window scaling during the
    // handshake, and a later change may not shrink what the peer may send.
    if (receiveBuffer > 0) {
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    // On a non-blocking socket, connect normally returns -1 with EINPROGRESS. That case is not a
    // failure; the wait below finishes it.
    if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&endpoint.address),
                  endpoint.length) != 0 &&
        errno != EINPROGRESS) {
        throw std::runtime_error("test client cannot connect");
    }
    // Writability marks the end of the connection attempt. kWait bounds this wait to 5 seconds.
    if (!waitFor(POLLOUT, kWait)) {
        throw std::runtime_error("test client connect timed out");
    }
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
    // With no verify callback, the handshake fails whenever the relay's chain does not verify
    // against the CA file.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_file(context_, caFile.c_str());
    if (offerNamedRequest) {
        // The ALPN wire format is a length byte followed by the name. A protocol name of n bytes
        // gives a vector of n + 1 bytes.
        std::vector<unsigned char> alpn{static_cast<unsigned char>(kNamedRequestProtocol.size())};
        alpn.insert(alpn.end(), kNamedRequestProtocol.begin(), kNamedRequestProtocol.end());
        SSL_CTX_set_alpn_protos(context_, alpn.data(), static_cast<unsigned>(alpn.size()));
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket_.get());
    // Requires the certificate to carry `host` as an IP address, so `host` must be an IP literal
    // such as the default 127.0.0.1.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    // One deadline covers the whole handshake, however many read or write rounds it takes.
    const auto deadline = Clock::now() + kWait;
    for (;;) {
        const int r = SSL_connect(ssl_);
        if (r == 1) {
            break;
        }
        const int e = SSL_get_error(ssl_, r);
        // Clears this thread's OpenSSL error queue so that a stale entry cannot change the result
        // of a later SSL_get_error.
        ERR_clear_error();
        // A WANT_READ or WANT_WRITE result waits for the matching readiness and then retries. Any
        // other error, or a wait that times out, ends the handshake.
        if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
            !waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, remaining(deadline))) {
            // A constructor that throws never runs the destructor, so the two SSL objects are
            // freed here.
            SSL_free(ssl_);
            SSL_CTX_free(context_);
            throw std::runtime_error("test client TLS handshake failed");
        }
    }
    // The reader must know whether the named-request protocol was agreed before any frame is read,
    // and this is known only after the handshake.
    reader_.setNamedRequest(namedRequest());
}

// The SSL object is freed before the context it was created from.
RawRelayClient::~RawRelayClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
}

// Returns true when poll reports any event on the socket. Timeout and poll errors give false.
// revents is not checked, so an error or hang-up on the socket also gives true.
bool RawRelayClient::waitFor(short events, std::chrono::milliseconds timeout) {
    pollfd p{socket_.get(), events, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// True only when the server chose exactly the named-request protocol. When no ALPN was agreed, the
// pointer stays null and the result is false.
bool RawRelayClient::namedRequest() const {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    return protocol != nullptr && length == kNamedRequestProtocol.size() &&
           std::memcmp(protocol, kNamedRequestProtocol.data(), length) == 0;
}

// Exports 32 bytes of keying material under the device exporter label with no context value. The
// result is tied to this TLS connection, which is why registerHost signs over it.
std::array<std::uint8_t, 32> RawRelayClient::exportBinding() const {
    std::array<std::uint8_t, 32> binding{};
    SSL_export_keying_material(ssl_, binding.data(), binding.size(), kDeviceExporterLabel.data(),
                               kDeviceExporterLabel.size(), nullptr, 0, 0);
    return binding;
}

// Partial writes move `done` forward until every byte is written. The deadline is checked after
// each write attempt, so even a zero timeout gets one attempt. An empty span returns true without
// writing.
bool RawRelayClient::sendBytes(std::span<const std::uint8_t> bytes,
                               std::chrono::milliseconds timeout) {
    SslChannel channel(ssl_);
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const IoResult r = channel.write(bytes.subspan(done));
        if (r.status == IoStatus::Failed || Clock::now() > deadline) {
            return false;
        }
        if (r.status == IoStatus::WouldBlock) {
            // A TLS write can need to read first, so the wait covers both directions. The 20 ms
            // cap makes sure the deadline is checked again soon.
            waitFor(POLLOUT | POLLIN, std::chrono::milliseconds(20));
            continue;
        }
        done += r.bytes;
    }
    return true;
}

bool RawRelayClient::send(const RelayMessage& message, std::chrono::milliseconds timeout) {
    // Header and payload go into one buffer, so the frame is written as a single run of bytes.
    std::vector<std::uint8_t> frame(kFrameHeaderSize + message.payload.size());
    encodeHeader(message.type, message.sessionId,
                 static_cast<std::uint32_t>(message.payload.size()),
                 std::span<std::uint8_t, kFrameHeaderSize>(frame.data(), kFrameHeaderSize));
    std::copy(message.payload.begin(), message.payload.end(), frame.begin() + kFrameHeaderSize);
    return sendBytes(frame, timeout);
}

std::optional<RelayMessage> RawRelayClient::receive(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    SslChannel channel(ssl_);
    try {
        for (;;) {
            if (auto message = reader_.readMessage(channel)) {
                return message;
            }
            // Decrypted bytes that OpenSSL already holds do not make the socket readable, so the
            // read is retried without polling.
            if (SSL_pending(ssl_) > 0) {
                continue;
            }
            if (Clock::now() >= deadline) {
                return std::nullopt;
            }
            // duration_cast truncates, so 0.7 ms left becomes 0 ms. The extra 1 ms stops poll from
            // returning at once and the loop from spinning.
            waitFor(POLLIN, std::min(remaining(deadline), std::chrono::milliseconds(50)) +
                                std::chrono::milliseconds(1));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// All skipped HeartbeatReply messages share one deadline, so a steady stream of them cannot
// stretch the wait past `timeout`.
std::optional<RelayMessage> RawRelayClient::next(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::optional<RelayMessage> m = receive(remaining(deadline));
        if (!m || !m->is(MessageType::HeartbeatReply)) {
            return m;
        }
    }
}

// Reads raw application data past reader_, so bytes the reader already holds are not counted. Each
// read takes up to 1 MiB, so the result can exceed `bytes`: asking for 10 while 100 are waiting
// returns 100.
std::uint64_t RawRelayClient::drain(std::uint64_t bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::vector<std::uint8_t> buffer(1 << 20);
    std::uint64_t got = 0;
    while (got < bytes && Clock::now() < deadline) {
        const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) {
            got += static_cast<std::uint64_t>(n);
            continue;
        }
        const int e = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            break;
        }
        waitFor(POLLIN, std::chrono::milliseconds(20));
    }
    return got;
}

// Data is read and thrown away until a read fails with anything other than a retry code. A clean
// TLS close and a reset both count as closed.
bool RawRelayClient::closedByRelay(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // 16384 bytes is the largest plaintext a single TLS record can carry.
    std::uint8_t scratch[16384];
    while (Clock::now() < deadline) {
        const int n = SSL_read(ssl_, scratch, sizeof scratch);
        if (n > 0) {
            continue;
        }
        const int e = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            return true;
        }
        waitFor(POLLIN, std::chrono::milliseconds(20));
    }
    return false;
}

bool RawRelayClient::helloAsViewer() {
    if (!send(encode(Hello{ClientRole::Viewer}))) {
        return false;
    }
    const auto m = next();
    return m && m->is(MessageType::ViewerReady);
}

// Runs DeviceHello, then DeviceChallenge, then DeviceProof. The proof signs the challenge payload
// together with this connection's exporter binding. Any first answer other than a challenge gives
// nullopt. The final answer is returned unchecked, so the caller sees HostRegistered or
// DeviceInUse.
std::optional<RelayMessage> RawRelayClient::registerHost(const device::Identity& identity) {
    if (!send(encode(DeviceHello{identity.publicKey()}))) {
        return std::nullopt;
    }
    const auto challenge = next();
    if (!challenge || !challenge->is(MessageType::DeviceChallenge)) {
        return std::nullopt;
    }
    const auto signature = identity.signChallenge(challenge->payload, exportBinding());
    if (!send(encode(DeviceProof{signature}))) {
        return std::nullopt;
    }
    return next();
}

StreamParameters testStream() {
    StreamParameters s;
    s.width = 1280;
    s.height = 720;
    s.bitRate = 4'000'000;
    s.frameRate = 30;
    return s;
}

// Every byte of the key is `seed`. Clients built with the same seed therefore present the same
// device key.
std::shared_ptr<const device::Identity> testIdentity(std::uint8_t seed) {
    std::array<std::uint8_t, 32> key{};
    key.fill(seed);
    return std::make_shared<const device::Identity>(key);
}

}  // namespace tarvolin::remote::test
