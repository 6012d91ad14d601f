/*
 * Sets up the relay's server-side TLS: a context limited to TLS 1.3 that holds the certificate
 * chain, the key and the protocol-selection callback, and one channel per socket that runs the
 * handshake in steps and then reads and writes. Make a channel from a finished context. Call
 * handshakeStep until it returns Done or Failed, then use read, write and exportBinding, and call
 * shutdown last. Each call whose errors matter clears the thread's library error queue first, so a
 * failure reports only its own cause.
 */
#include "tls_server.h"

#include <climits>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "relay/tls_client.h"

namespace tarvolin::remote::relay {
namespace {

// The protocol name the selection points at. It lives for the whole process,
// so the handshake never refers to a buffer that went away.
constexpr unsigned char kNamedRequest[] = "tarvolin-remote/1-named-request";
// The array's size counts its terminating zero, hence the minus one; the check ties the array to
// the shared protocol constant.
static_assert(sizeof kNamedRequest - 1 == kNamedRequestProtocol.size());

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned int inLength, void*) {
    // The client's offer is a run of entries, each one length byte followed by that many name
    // bytes. Example: with a 2-byte entry first, i goes 0 then 3; a truncated entry stops the loop
    // instead of reading past inLength.
    for (unsigned int i = 0; i < inLength;) {
        const unsigned int length = in[i];
        if (i + 1 + length > inLength) {
            break;
        }
        // *out must point at memory that outlives the callback, so it is set to the static array
        // rather than into the client's buffer.
        if (length == kNamedRequestProtocol.size() &&
            std::memcmp(in + i + 1, kNamedRequest, length) == 0) {
            *out = kNamedRequest;
            *outLength = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + length;
    }
    // A client without the protocol still gets a working connection, without
    // operator names.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

TlsServerContext::TlsServerContext(const std::string& chainFile, const std::string& keyFile) {
    ERR_clear_error();
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
        throwTlsError("OpenSSL initialization");
    }
    context_ = SSL_CTX_new(TLS_server_method());
    // Setting both the minimum and the maximum to 1.3 refuses every older version; SSL_CTX_free
    // accepts a null context.
    if (context_ == nullptr || SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context_, TLS1_3_VERSION) != 1) {
        SSL_CTX_free(context_);
        context_ = nullptr;
        throwTlsError("TLS 1.3 context");
    }
    try {
        SSL_CTX_set_options(context_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                          SSL_OP_CIPHER_SERVER_PREFERENCE);
        // Partial writes for the frame writer; idle connections give their
        // record buffers back, which keeps thousands of them cheap.
        SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
        // One read takes whatever the socket holds, instead of a record
        // header and then its body in two system calls.
        SSL_CTX_set_read_ahead(context_, 1);
        // Clients never resume, so tickets would only cost bytes and time.
        SSL_CTX_set_num_tickets(context_, 0);
        SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_OFF);
        if (SSL_CTX_use_certificate_chain_file(context_, chainFile.c_str()) != 1) {
            throwTlsError("Loading the relay certificate chain");
        }
        if (SSL_CTX_use_PrivateKey_file(context_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            throwTlsError("Loading the relay private key");
        }
        if (SSL_CTX_check_private_key(context_) != 1) {
            throwTlsError("The relay private key does not match its certificate");
        }
        SSL_CTX_set_alpn_select_cb(context_, selectProtocol, nullptr);
    } catch (...) {
        SSL_CTX_free(context_);
        throw;
    }
}

TlsServerContext::~TlsServerContext() {
    SSL_CTX_free(context_);
}

ServerTlsChannel::ServerTlsChannel(UniqueFd socket, const TlsServerContext& context)
    : socket_(std::move(socket)) {
    ERR_clear_error();
    ssl_ = SSL_new(context.get());
    if (ssl_ == nullptr || SSL_set_fd(ssl_, socket_.get()) != 1) {
        SSL_free(ssl_);
        throwTlsError("Creating TLS channel");
    }
    SSL_set_accept_state(ssl_);
}

ServerTlsChannel::~ServerTlsChannel() {
    SSL_free(ssl_);
    // Clears anything the session left on this thread's error queue, so the next channel's errors
    // start clean.
    ERR_clear_error();
}

// Called again on each readiness event until it returns Done or Failed; while Pending, wantsWrite_
// tells the loop whether to wait for writability or readability.
ServerTlsChannel::Handshake ServerTlsChannel::handshakeStep() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result != 1) {
        const int error = SSL_get_error(ssl_, result);
        wantsWrite_ = error == SSL_ERROR_WANT_WRITE;
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            return Handshake::Pending;
        }
        detail_ = takeTlsError();
        return Handshake::Failed;
    }
    wantsWrite_ = false;
    handshakeComplete_ = true;
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &protocol, &length);
    // True only when the selected protocol equals the named-request name; a client that offered
    // nothing leaves protocol null.
    namedRequest_ = protocol != nullptr && length == kNamedRequestProtocol.size() &&
                    std::memcmp(protocol, kNamedRequestProtocol.data(), length) == 0;
    return Handshake::Done;
}

IoResult ServerTlsChannel::read(std::span<std::uint8_t> into) {
    return sslRead(ssl_, into, &detail_, &wantsWrite_);
}

IoResult ServerTlsChannel::write(std::span<const std::uint8_t> from) {
    return sslWrite(ssl_, from, &detail_, &wantsWrite_);
}

bool ServerTlsChannel::exportBinding(std::array<std::uint8_t, kChannelBindingSize>& binding) const {
    // Before the handshake completes the export is not tried and false is returned.
    const bool ok = handshakeComplete_ &&
                    SSL_export_keying_material(ssl_, binding.data(), binding.size(),
                                               kDeviceExporterLabel.data(),
                                               kDeviceExporterLabel.size(), nullptr, 0, 0) == 1;
    ERR_clear_error();
    return ok;
}

bool ServerTlsChannel::hasBufferedData() const noexcept {
    // With read-ahead on, bytes can stay inside the library after the socket is drained, so socket
    // readiness alone would miss them.
    return SSL_has_pending(ssl_) == 1;
}

void ServerTlsChannel::shutdown() noexcept {
    // Runs at most once and only after a handshake; SSL_shutdown's result is ignored, so the
    // client's reply is never awaited.
    if (handshakeComplete_ && !shutDown_) {
        shutDown_ = true;
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
}

}  // namespace tarvolin::remote::relay
