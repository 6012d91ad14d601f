/*
 * Makes a throw-away CA and three server certificates on disk, then serves TLS 1.3 on a loopback
 * port the kernel picks. One acceptor thread polls the listener and starts a thread per accepted
 * socket. That thread either reads raw bytes without answering, or completes the handshake and
 * hands a PeerConnection to the test's behaviour, which is serveLikeRelay by default. Every loop
 * watches the peer's stopping_ flag and wakes at least every 20 ms, which lets the destructor end
 * them all. Connection threads write the counters and lastServerName_ while the test thread reads
 * them, hence atomics and mutex_.
 */
#include "support/tls_test_peer.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay/device_proof.h"
#include "relay/framing.h"
#include "relay/messages.h"
#include "relay/protocol_constants.h"
#include "relay/tls_client.h"

namespace tarvolin::remote::test {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() {
    // "P-256" gives an EC key; the CA and the server each get one.
    KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("test key generation failed");
    }
    return key;
}

// The context names both issuer and subject so that extensions referring to either can be built;
// X509_add_ext stores its own copy, so the built extension is freed right after.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        throw std::runtime_error("test certificate extension failed");
    }
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Validity runs from an hour in the past, so small clock differences do not make it not yet valid,
// to 30 days ahead (3600 × 24 × 30 = 2,592,000 seconds). With no issuer the certificate is
// self-signed: issuer name, signing certificate and signing key all fall back to its own.
CertPtr newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                       const char* altNames, bool ca, long serial) {
    CertPtr cert(X509_new(), &X509_free);
    // The zero-based version field 2 means X.509 v3, which the extensions below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert.get();
    // Only the CA gets critical CA:TRUE and keyCertSign, so a leaf made here cannot sign other
    // certificates.
    addExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (ca) {
        addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // A null altNames leaves out the subject alternative name entirely, which is how the
    // common-name-only certificate is made.
    if (altNames != nullptr) {
        addExtension(cert.get(), signer, NID_subject_alt_name, altNames);
    }
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) {
        throw std::runtime_error("test certificate signing failed");
    }
    return cert;
}

void writePem(const std::filesystem::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

const char* kindName(CertificateKind kind) {
    switch (kind) {
        case CertificateKind::Good:
            return "good";
        case CertificateKind::CommonNameOnly:
            return "cn-only";
        case CertificateKind::WrongName:
            return "wrong-name";
    }
    // Reached only for a value outside the enum; the file name then becomes ".pem".
    return "";
}

}  // namespace

TestCertificates::TestCertificates() {
    const KeyPtr caKey = newKey();
    const CertPtr ca =
        newCertificate(caKey.get(), "Tarvolin Test CA", nullptr, nullptr, nullptr, true, 1);
    caFile_ = folder_ / "ca.pem";
    writePem(caFile_, ca.get());
    // One server key serves all three certificates, so keyFile() fits whichever kind the peer
    // loads.
    const KeyPtr serverKey = newKey();
    FILE* f = std::fopen(keyFile().c_str(), "w");
    PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    struct Variant {
        CertificateKind kind;
        const char* altNames;
    };
    // All three carry CN=localhost and differ only in their subject alternative names; the first
    // covers both loopback addresses.
    const Variant variants[] = {
        {CertificateKind::Good, "DNS:localhost,IP:127.0.0.1,IP:::1"},
        {CertificateKind::CommonNameOnly, nullptr},
        {CertificateKind::WrongName, "DNS:relay.example.net,IP:10.11.12.13"},
    };
    // Serials 2, 3 and 4 follow the CA's 1, so no two certificates from this CA share a serial.
    long serial = 2;
    for (const Variant& v : variants) {
        const CertPtr cert = newCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(),
                                            v.altNames, false, serial++);
        writePem(certificateFile(v.kind), cert.get());
    }
}

std::filesystem::path TestCertificates::certificateFile(CertificateKind kind) const {
    return folder_ / (std::string(kindName(kind)) + ".pem");
}

// ---- PeerConnection ----------------------------------------------------------

namespace {

// True when the socket became ready before the timeout, false on timeout or poll error; callers
// mostly use it as a bounded sleep and then re-check their own condition.
bool waitFor(int socket, short events, std::chrono::milliseconds timeout) {
    pollfd p{socket, events, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

PeerConnection::PeerConnection(SSL* ssl, int socket, const std::atomic<bool>& stopping)
    : ssl_(ssl), socket_(socket), stopping_(stopping) {
    // The reader parses named-request framing on every connection, whatever ALPN chose; reader_
    // keeps any partial frame between calls.
    reader_.setNamedRequest(true);
}

std::optional<RelayMessage> PeerConnection::receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    SslChannel channel(ssl_);
    try {
        while (!stopping_) {
            if (auto message = reader_.readMessage(channel)) {
                return message;
            }
            // Records already decrypted inside OpenSSL do not make the socket readable, so poll
            // would miss them; read again first.
            if (SSL_pending(ssl_) > 0) {
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                return std::nullopt;
            }
            // Sleeping at most 20 ms keeps a stop noticed quickly; the extra millisecond keeps
            // truncation from giving a zero timeout. With 7.6 ms left the wait is 7 + 1 = 8 ms.
            waitFor(socket_, POLLIN,
                    std::min(std::chrono::milliseconds(20),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                 std::chrono::milliseconds(1)));
        }
    } catch (const std::exception&) {
    }
    // A reader exception for a closed or malformed stream also ends up here, as nothing.
    return std::nullopt;
}

bool PeerConnection::sendBytes(std::span<const std::uint8_t> bytes) {
    SslChannel channel(ssl_);
    std::size_t done = 0;
    // Loops because a non-blocking TLS write may take only part of the span; a stop partway
    // through makes the result false.
    while (done < bytes.size() && !stopping_) {
        const IoResult r = channel.write(bytes.subspan(done));
        if (r.status == IoStatus::Failed) {
            return false;
        }
        if (r.status == IoStatus::WouldBlock) {
            // A TLS write can also wait on incoming data, so either direction wakes the wait.
            waitFor(socket_, POLLOUT | POLLIN, std::chrono::milliseconds(20));
            continue;
        }
        done += r.bytes;
    }
    return done == bytes.size();
}

bool PeerConnection::send(const RelayMessage& message) {
    // Build the frame by hand: a test may send what isValid would refuse.
    std::vector<std::uint8_t> frame(kFrameHeaderSize + message.payload.size());
    // The header carries type, session id and payload length; the length is narrowed to 32 bits as
    // sent.
    encodeHeader(message.type, message.sessionId,
                 static_cast<std::uint32_t>(message.payload.size()),
                 std::span<std::uint8_t, kFrameHeaderSize>(frame.data(), kFrameHeaderSize));
    std::copy(message.payload.begin(), message.payload.end(), frame.begin() + kFrameHeaderSize);
    return sendBytes(frame);
}

std::array<std::uint8_t, 32> PeerConnection::exportBinding() const {
    std::array<std::uint8_t, 32> binding{};
    // The label matches the one the client exports with, so both ends get the same 32 bytes for
    // this TLS session; serveLikeRelay checks device proofs against it.
    SSL_export_keying_material(ssl_, binding.data(), binding.size(), kDeviceExporterLabel.data(),
                               kDeviceExporterLabel.size(), nullptr, 0, 0);
    return binding;
}

bool PeerConnection::namedRequest() const {
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    // True only when the client offered the named-request protocol and the server's ALPN callback
    // chose it.
    return protocol != nullptr && length == kNamedRequestProtocol.size() &&
           std::memcmp(protocol, kNamedRequestProtocol.data(), length) == 0;
}

void PeerConnection::waitForClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t scratch[4096];
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        const int n = SSL_read(ssl_, scratch, sizeof scratch);
        if (n <= 0) {
            const int e = SSL_get_error(ssl_, n);
            // Clearing the thread's error queue keeps a stale entry from affecting the next
            // SSL_get_error on this thread.
            ERR_clear_error();
            // Any other result, including the client's close, ends the wait.
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                return;
            }
            waitFor(socket_, POLLIN, std::chrono::milliseconds(20));
        }
    }
}

void PeerConnection::drain(std::atomic<std::uint64_t>& bytes) {
    // Reads 1 MiB at a time; the atomic counter lets the test thread watch the total while this
    // thread keeps reading.
    std::vector<std::uint8_t> buffer(1 << 20);
    while (!stopping_) {
        const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) {
            bytes += static_cast<std::uint64_t>(n);
            continue;
        }
        const int e = SSL_get_error(ssl_, n);
        ERR_clear_error();
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            return;
        }
        waitFor(socket_, POLLIN, std::chrono::milliseconds(20));
    }
}

void serveLikeRelay(PeerConnection& c, const RelayScript& script) {
    // Set by DeviceHello; a DeviceProof that arrives before it fails verification and ends the
    // conversation.
    std::optional<std::array<std::uint8_t, 32>> publicKey;
    std::array<std::uint8_t, 32> challenge{};
    while (!c.stopping()) {
        // The 100 ms slice returns often enough for stopping() to be rechecked.
        std::optional<RelayMessage> m = c.receive(std::chrono::milliseconds(100));
        if (!m) {
            continue;
        }
        switch (m->messageType()) {
            case MessageType::Hello:
                // A Host Hello gets no reply here.
                if (decodeAs<Hello>(*m).role == ClientRole::Viewer) {
                    c.send(encode(ViewerReady{}));
                }
                break;
            case MessageType::Heartbeat:
                if (script.answerHeartbeats) {
                    c.send(encode(HeartbeatReply{decodeAs<Heartbeat>(*m).sequence}));
                }
                break;
            case MessageType::DeviceHello:
                publicKey = decodeAs<DeviceHello>(*m).publicKey;
                // Fixed challenge bytes i × 13 + 1 modulo 256: 1, 14, 27 and so on, and 148 for
                // the last byte (31 × 13 + 1 = 404).
                for (std::size_t i = 0; i < challenge.size(); ++i) {
                    challenge[i] = static_cast<std::uint8_t>(i * 13 + 1);
                }
                c.send(encode(DeviceChallenge{challenge}));
                break;
            case MessageType::DeviceProof: {
                const auto signature = decodeAs<DeviceProof>(*m).signature;
                const auto binding = c.exportBinding();
                // The proof must sign this challenge together with this connection's exported
                // binding, so a proof made on another connection fails.
                if (publicKey &&
                    device::verifyDeviceProof(*publicKey, challenge, binding, signature)) {
                    c.send(encode(
                        HostRegistered{device::deviceNumber(*publicKey), script.sessionCode, 300}));
                } else {
                    // A failed proof returns from the behaviour, after which serve shuts the TLS
                    // connection down.
                    return;
                }
                break;
            }
            default:
                break;
        }
        // Called for every message, including those answered above, after the scripted answer has
        // been sent.
        if (script.onMessage) {
            script.onMessage(c, *m);
        }
    }
}

// ---- TlsTestPeer ---------------------------------------------------------------

TlsTestPeer::TlsTestPeer(const TestCertificates& certificates, Options options)
    : options_(std::move(options)) {
    context_ = SSL_CTX_new(TLS_server_method());
    // Clients limited to TLS 1.2 or older fail the handshake.
    SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
    if (SSL_CTX_use_certificate_file(context_,
                                     certificates.certificateFile(options_.certificate).c_str(),
                                     SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, certificates.keyFile().c_str(), SSL_FILETYPE_PEM) !=
            1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("test peer certificate could not be loaded");
    }
    if (options_.negotiateNamedRequest) {
        // Without this callback the server selects no application protocol, so namedRequest()
        // stays false.
        SSL_CTX_set_alpn_select_cb(
            context_,
            [](SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
                // The client's list is a run of length-prefixed names: for bytes 2 'h' '2' 3 … the
                // first name spans in[1..2] and i moves to 3. The i + 1 + length check stops a bad
                // length from reading past the list.
                for (unsigned int i = 0; i < inLength;) {
                    const unsigned int length = in[i];
                    if (i + 1 + length <= inLength && length == kNamedRequestProtocol.size() &&
                        std::memcmp(in + i + 1, kNamedRequestProtocol.data(), length) == 0) {
                        *out =
                            in + i + 1;  // points into the client's list, alive for the handshake
                        *outLength = static_cast<unsigned char>(length);
                        return SSL_TLSEXT_ERR_OK;
                    }
                    i += 1 + length;
                }
                // NOACK lets the handshake go on without a chosen protocol instead of failing it.
                return SSL_TLSEXT_ERR_NOACK;
            },
            nullptr);
    }
    // Port 0 lets the kernel pick a free port; getsockname then reads back the one it chose.
    SocketAddress endpoint = ipSocketAddress(options_.listenAddress, 0);
    listener_.reset(::socket(endpoint.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage& address = endpoint.address;
    socklen_t length = endpoint.length;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        SSL_CTX_free(context_);
        throw std::runtime_error("test peer could not listen");
    }
    port_ = socketPort(address);
    // The acceptor starts only after the listener works and port_ is set, so a throwing
    // constructor leaves no thread behind.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsTestPeer::~TlsTestPeer() {
    // The acceptor is joined first so that no new connection thread can be added after the list is
    // taken below.
    stopping_ = true;
    acceptor_.join();
    std::list<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        // The list is swapped under the lock and joined outside it, because serve takes mutex_ to
        // record the server name and joining while holding it could deadlock.
        connections.swap(connections_);
    }
    for (std::thread& t : connections) {
        t.join();
    }
    // Freed last, after every thread that could still make or use an SSL from it has ended.
    SSL_CTX_free(context_);
}

void TlsTestPeer::acceptLoop() {
    while (!stopping_) {
        // Waiting in 20 ms slices keeps stopping_ rechecked.
        if (!waitFor(listener_.get(), POLLIN, std::chrono::milliseconds(20))) {
            continue;
        }
        // Non-blocking, as every later read and handshake step on this socket expects.
        UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket) {
            continue;
        }
        // index counts accepted sockets from 0 and is compared with stallConnections to decide
        // which ones stall.
        const int index = accepted_++;
        std::lock_guard lock(mutex_);
        // The socket moves into the thread's lambda, so it is closed when serve returns.
        connections_.emplace_back(
            [this, index, s = std::move(socket)]() mutable { serve(std::move(s), index); });
    }
}

void TlsTestPeer::serve(UniqueFd socket, int index) {
    // With stallConnections set to 2, connections 0 and 1 stall and connection 2 proceeds.
    if (!options_.completeHandshake || index < options_.stallConnections) {
        // Take the client's first bytes, answer nothing, notice when it leaves.
        bool started = false;
        while (!stopping_) {
            if (!waitFor(socket.get(), POLLIN, std::chrono::milliseconds(20))) {
                continue;
            }
            std::uint8_t scratch[4096];
            const ssize_t n = ::recv(socket.get(), scratch, sizeof scratch, 0);
            // Only the first bytes count as a started handshake; later bytes are read and dropped.
            if (n > 0 && !started) {
                started = true;
                ++handshakesStarted_;
            } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
                ++stalledClosed_;
                break;
            }
        }
        return;
    }
    const auto resume = std::chrono::steady_clock::now() + options_.acceptDelay;
    while (!stopping_ && std::chrono::steady_clock::now() < resume) {
        // poll ignores a negative descriptor, so this is a 5 ms sleep that still rechecks
        // stopping_.
        waitFor(-1, 0, std::chrono::milliseconds(5));
    }
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, socket.get());
    bool accepted = false;
    while (!stopping_) {
        // On the non-blocking socket SSL_accept returns after each step it cannot finish; the loop
        // resumes it until it succeeds, fails or the peer stops.
        const int r = SSL_accept(ssl);
        if (r == 1) {
            accepted = true;
            break;
        }
        const int e = SSL_get_error(ssl, r);
        ERR_clear_error();
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            break;
        }
        waitFor(socket.get(), POLLIN, std::chrono::milliseconds(20));
    }
    if (accepted) {
        // Completed handshakes count here as well, so handshakesStarted covers both paths.
        ++handshakesStarted_;
        {
            const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            std::lock_guard lock(mutex_);
            // Records the SNI host name, or empty when the client sent none.
            lastServerName_ = name != nullptr ? name : "";
        }
        PeerConnection connection(ssl, socket.get(), stopping_);
        // The behaviour runs on this connection's thread and owns the conversation until it
        // returns.
        options_.behaviour(connection);
        // Sends close_notify once the behaviour is done.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Clears this thread's OpenSSL error queue before the thread ends.
    ERR_clear_error();
}

}  // namespace tarvolin::remote::test
