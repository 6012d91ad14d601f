/*
 * Turns a relay host and port into a TLS 1.3 byte channel without blocking the loop thread, except
 * in name resolution. resolveRelay yields the addresses; TcpConnector::step is called repeatedly
 * until it returns a connected socket. TlsChannel then takes that socket and a TlsClientContext
 * and is stepped with handshakeStep until it reports completion. After that, read and write go
 * through sslRead and sslWrite, whose shared outcome mapping turns want-read and want-write into
 * wouldBlock. Every OpenSSL call site clears the thread's error queue first, so an error text
 * always belongs to the call that just failed.
 */
#include "relay/tls_client.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

namespace tarvolin::remote {
namespace {

// One byte short of the buffer in takeTlsError, which leaves room for the terminator.
constexpr std::size_t kMaxErrorText = 191;

// The ALPN list: one entry, its length byte then the name.
std::vector<unsigned char> alpnList() {
    // The name is 31 bytes, so the list is 32 bytes: the value 31, then the name; a name must stay
    // under 256 bytes to fit its length byte.
    std::vector<unsigned char> list;
    list.push_back(static_cast<unsigned char>(kNamedRequestProtocol.size()));
    list.insert(list.end(), kNamedRequestProtocol.begin(), kNamedRequestProtocol.end());
    return list;
}

bool isIpLiteral(const std::string& host) {
    // An in6_addr is big enough for either family's parse output.
    in6_addr buffer{};
    return ::inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

bool folderHasEntries(const char* folder) {
    // The error_code overloads keep a missing or unreadable folder from throwing; a null or
    // non-directory path gives false.
    std::error_code error;
    return folder != nullptr && std::filesystem::is_directory(folder, error) &&
           !std::filesystem::is_empty(folder, error);
}

}  // namespace

std::string takeTlsError() {
    // Reads the most recently queued error, not the first one, and then empties the whole queue.
    const unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        char buffer[kMaxErrorText + 1];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

void throwTlsError(const std::string& text) {
    const std::string detail = takeTlsError();
    throw std::runtime_error(detail.empty() ? text : text + ": " + detail);
}

SocketAddress ipSocketAddress(const std::string& literal, std::uint16_t port) {
    SocketAddress s;
    s.type = SOCK_STREAM;
    if (literal.find(':') != std::string::npos) {
        auto& a = reinterpret_cast<sockaddr_in6&>(s.address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, literal.c_str(), &a.sin6_addr);
        s.family = AF_INET6;
        s.length = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(s.address);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, literal.c_str(), &a.sin_addr);
        s.family = AF_INET;
        s.length = sizeof a;
    }
    return s;
}

std::uint16_t socketPort(const sockaddr_storage& address) noexcept {
    // Any family other than AF_INET6 is read as IPv4.
    return ntohs(address.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

std::vector<SocketAddress> resolveRelay(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
        throw std::runtime_error("TCP address resolution failed");
    }
    std::vector<SocketAddress> addresses;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        // An address that cannot fit in sockaddr_storage is skipped; if every address is skipped,
        // the caller gets the same error as a resolver failure.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        SocketAddress s;
        s.family = a->ai_family;
        s.type = a->ai_socktype;
        s.protocol = a->ai_protocol;
        std::memcpy(&s.address, a->ai_addr, a->ai_addrlen);
        s.length = a->ai_addrlen;
        addresses.push_back(s);
    }
    ::freeaddrinfo(list);
    if (addresses.empty()) {
        throw std::runtime_error("TCP address resolution failed");
    }
    return addresses;
}

UniqueFd TcpConnector::step(MonotonicClock::TimePoint now) {
    // The deadline is checked before the pending socket, so a connect that completes after the
    // deadline still counts as a timeout.
    if (now >= deadline_) {
        throw std::runtime_error("TCP connection timed out");
    }
    if (pending_) {
        // A zero timeout makes this a readiness check; a ready count of 0 means the connect is
        // still in progress.
        pollfd p{pending_.get(), POLLOUT | POLLPRI, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready == 0) {
            return {};
        }
        int error = 0;
        socklen_t length = sizeof error;
        // A poll error or a non-zero SO_ERROR, such as a refused connection, drops this socket and
        // moves on to the next address in the same call.
        if (ready > 0 && ::getsockopt(pending_.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
            error == 0) {
            return std::move(pending_);
        }
        pending_.reset();
    }
    while (next_ < addresses_.size()) {
        const SocketAddress& a = addresses_[next_++];
        UniqueFd fd(::socket(a.family, a.type | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol));
        const int one = 1;
        // A socket that cannot be created or cannot take TCP_NODELAY is skipped without trying to
        // connect it.
        if (!fd || ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
            continue;
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) {
            return fd;
        }
        // Any other connect error falls through to the next address; for example, with three
        // addresses where the first is unreachable, the second is tried at once.
        if (errno == EINPROGRESS || errno == EAGAIN) {
            pending_ = std::move(fd);
            return {};
        }
    }
    throw std::runtime_error("TCP connection failed");
}

TlsClientContext::TlsClientContext(const std::string& caFile) {
    ERR_clear_error();
    // Skips loading the OpenSSL configuration file, so system settings cannot change the client's
    // behaviour.
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        throwTlsError("OpenSSL initialization");
    }
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr || SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION) != 1) {
        SSL_CTX_free(context_);
        context_ = nullptr;
        throwTlsError("TLS 1.3 context");
    }
    try {
        SSL_CTX_set_options(context_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
        // Lets SSL_write report fewer bytes than it was given, which sslWrite passes on as the
        // progress count.
        SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE);
        const std::vector<unsigned char> alpn = alpnList();
        // SSL_CTX_set_alpn_protos returns 0 on success, unlike the calls around it.
        if (SSL_CTX_set_alpn_protos(context_, alpn.data(), static_cast<unsigned>(alpn.size())) !=
            0) {
            throwTlsError("Configuring application protocol negotiation");
        }
        // With no callback, a failed certificate check aborts the handshake.
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        if (!caFile.empty()) {
            if (SSL_CTX_load_verify_file(context_, caFile.c_str()) != 1) {
                throwTlsError("Loading the configured CA");
            }
        } else {
            if (SSL_CTX_set_default_verify_paths(context_) != 1) {
                ERR_clear_error();
                throw std::runtime_error("Opening the system trust store failed");
            }
            X509_STORE* store = SSL_CTX_get_cert_store(context_);
            // An empty store alone does not mean failure, because certificates in the default
            // directory are looked up on demand; only an empty store together with an empty
            // directory is refused.
            if (sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) <= 0 &&
                !folderHasEntries(X509_get_default_cert_dir())) {
                throw std::runtime_error("No system trust roots were loaded");
            }
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so the context is freed here.
        SSL_CTX_free(context_);
        throw;
    }
}

TlsClientContext::~TlsClientContext() {
    SSL_CTX_free(context_);
}

TlsChannel::TlsChannel(UniqueFd socket, const TlsClientContext& context, const std::string& host)
    : socket_(std::move(socket)) {
    ERR_clear_error();
    ssl_ = SSL_new(context.get());
    // Each failure path frees ssl_ itself, because the destructor will not run.
    if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.get()) != 1) {
        SSL_free(ssl_);
        throwTlsError("Creating TLS channel");
    }
    // Names are matched against the certificate's subject alternative names
    // only; a wildcard counts only as a whole left-most label.
    SSL_set_hostflags(ssl_,
                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An IP literal is checked against the certificate's IP entries and is sent without a server
    // name indication; a host name is used both for verification and as the SNI.
    if (isIpLiteral(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1) {
            SSL_free(ssl_);
            throwTlsError("Setting TLS IP verification");
        }
    } else if (SSL_set1_host(ssl_, host.c_str()) != 1 ||
               SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
        SSL_free(ssl_);
        throwTlsError("Setting TLS DNS verification");
    }
    // Makes SSL_do_handshake act as the client side.
    SSL_set_connect_state(ssl_);
}

TlsChannel::~TlsChannel() {
    // close_notify is sent only when a session exists; on a non-blocking socket SSL_shutdown
    // returns without waiting.
    if (handshakeComplete_) {
        // Tell the Relay we are leaving; never wait for its answer.
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);
    // Leaves no shutdown error behind for the next OpenSSL call on this thread.
    ERR_clear_error();
}

bool TlsChannel::handshakeStep() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result != 1) {
        const int error = SSL_get_error(ssl_, result);
        // Would-block returns false; the caller waits for the socket and calls again.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            return false;
        }
        throwTlsError("TLS handshake or certificate verification failed");
    }
    handshakeComplete_ = true;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    // Stays false when the Relay selected no protocol or a different one.
    namedRequest_ = protocol != nullptr && length == kNamedRequestProtocol.size() &&
                    std::memcmp(protocol, kNamedRequestProtocol.data(), length) == 0;
    return true;
}

namespace {

IoResult sslOutcome(SSL* ssl, int result, std::string* detail, bool* wantsWrite) {
    if (result > 0) {
        if (wantsWrite != nullptr) {
            *wantsWrite = false;
        }
        return IoResult::progress(static_cast<std::size_t>(result));
    }
    // A result of 0 or less includes a clean close by the peer, which also ends as failed.
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (wantsWrite != nullptr) {
            *wantsWrite = error == SSL_ERROR_WANT_WRITE;
        }
        return IoResult::wouldBlock();
    }
    std::string text = takeTlsError();
    if (detail != nullptr) {
        *detail = std::move(text);
    }
    return IoResult::failed();
}

}  // namespace

IoResult sslRead(SSL* ssl, std::span<std::uint8_t> into, std::string* detail, bool* wantsWrite) {
    ERR_clear_error();
    // SSL_read takes an int, so a larger span is read only in part and the count reports how much.
    const int size = static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX));
    return sslOutcome(ssl, SSL_read(ssl, into.data(), size), detail, wantsWrite);
}

IoResult sslWrite(SSL* ssl, std::span<const std::uint8_t> from, std::string* detail,
                  bool* wantsWrite) {
    ERR_clear_error();
    const int size = static_cast<int>(std::min<std::size_t>(from.size(), INT_MAX));
    return sslOutcome(ssl, SSL_write(ssl, from.data(), size), detail, wantsWrite);
}

IoResult TlsChannel::read(std::span<std::uint8_t> into) {
    return sslRead(ssl_, into, &detail_);
}

IoResult TlsChannel::write(std::span<const std::uint8_t> from) {
    return sslWrite(ssl_, from, &detail_);
}

bool TlsChannel::hasBufferedData() const noexcept {
    // Bytes decrypted and held by TLS do not show on the socket, so a poll on the socket alone can
    // miss them.
    return SSL_has_pending(ssl_) == 1;
}

std::array<std::uint8_t, kChannelBindingSize> TlsChannel::exportBinding() const {
    std::array<std::uint8_t, kChannelBindingSize> binding{};
    // Both ends derive the same 32 bytes from the label with no context, and only after the
    // handshake; before that, this throws.
    if (!handshakeComplete_ ||
        SSL_export_keying_material(ssl_, binding.data(), binding.size(),
                                   kDeviceExporterLabel.data(), kDeviceExporterLabel.size(),
                                   nullptr, 0, 0) != 1) {
        ERR_clear_error();
        throw std::runtime_error("TLS device channel binding failed");
    }
    return binding;
}

}  // namespace tarvolin::remote
