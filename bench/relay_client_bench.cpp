// The relay client over loopback TLS.
//  - Throughput: 64 KiB video messages sent through one ClientMailbox to a TLS
//    peer that drains them, against a plain OpenSSL TLS 1.3 stream of the same
//    bytes to the same kind of peer, measured in the same run.
//  - Idle cost: the CPU time of the client loop thread serving 8 connected,
//    idle mailboxes (heartbeats only), as a fraction of one core.
// usage: bench_relay_client [messages=2000] [idle-seconds=5]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay/client_loop.h"
#include "relay/client_mailbox.h"
#include "relay/framing.h"
#include "relay/messages.h"
#include "support/tls_test_peer.h"
#include "thread_cpu.h"

using namespace tarvolin::remote;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Each VideoAccessUnit is built from an 8-byte index and kPayload - 8 data bytes, and the totals
// below count every message as kPayload + kFrameHeaderSize bytes on the wire.
constexpr std::size_t kPayload = 64 * 1024;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Returns decimal MB/s from the first send until the draining peer has counted every byte, so
// queueing, the loop thread's encryption and delivery all fall inside the timed span. With 2000
// messages that is 2000 × (65536 + kFrameHeaderSize) bytes over the elapsed seconds.
double mailboxThroughput(const test::TestCertificates& certs, int messages) {
    std::atomic<std::uint64_t> received{0};
    test::TlsTestPeer peer(certs,
                           {.behaviour = [&](test::PeerConnection& c) { c.drain(received); }});
    session::ClientLoop loop({"localhost", peer.port(), certs.caFile().string()});
    auto mailbox = session::ClientMailbox::createViewer(loop);
    // The handshake must finish before the clock starts, so it is not counted as throughput.
    while (!mailbox->status().connected) {
        std::this_thread::sleep_for(1ms);
    }
    const std::vector<std::uint8_t> data(kPayload - 8, 0x3C);
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i) {
        // A new message each time, as the media thread builds them.
        while (!mailbox->send(encode(VideoAccessUnit{static_cast<std::uint64_t>(i), data}, 1))) {
            std::this_thread::sleep_for(200us);
        }
    }
    const std::uint64_t total =
        static_cast<std::uint64_t>(messages) * (kPayload + kFrameHeaderSize);
    // The sending loop only hands messages to the mailbox, so the clock stops when the peer's byte
    // counter reaches the total, not when the last send returns.
    while (received.load() < total) {
        std::this_thread::sleep_for(100us);
    }
    const double elapsed = seconds(Clock::now() - start);
    mailbox->abandon();
    return static_cast<double>(total) / elapsed / 1e6;
}

// The baseline is the same draining peer, reached by a bare OpenSSL client on a blocking socket,
// with the same byte count and timing rule as the mailbox run. The buffer is all filler bytes with
// no real frame header, which the draining peer only needs to count.
double plainTlsThroughput(const test::TestCertificates& certs, int messages) {
    std::atomic<std::uint64_t> received{0};
    test::TlsTestPeer peer(certs,
                           {.behaviour = [&](test::PeerConnection& c) { c.drain(received); }});
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Only TLS 1.3 is allowed, and the certificate is checked against the test CA for "localhost",
    // so the handshake is comparable with the mailbox's connection.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_load_verify_file(ctx, certs.caFile().c_str());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Nagle's algorithm is off, so small TLS records are not held back waiting for more data.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set1_host(ssl, "localhost");
    // Without a session there is nothing to measure, so the whole program exits.
    if (SSL_connect(ssl) != 1) {
        std::fprintf(stderr, "plain TLS handshake failed\n");
        std::exit(1);
    }
    // The buffer is the size of one encoded mailbox message plus its header, so both runs move the
    // same number of bytes.
    const std::vector<std::uint8_t> frame(kPayload + kFrameHeaderSize, 0x3C);
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i) {
        // On a blocking socket without partial-write mode, each SSL_write returns only once the
        // whole buffer has been handed to the socket.
        SSL_write(ssl, frame.data(), static_cast<int>(frame.size()));
    }
    const std::uint64_t total = static_cast<std::uint64_t>(messages) * frame.size();
    while (received.load() < total) {
        std::this_thread::sleep_for(100us);
    }
    const double elapsed = seconds(Clock::now() - start);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    return static_cast<double>(total) / elapsed / 1e6;
}

// Eight viewer mailboxes share one ClientLoop and connect to a peer that only keeps the
// connections open. After all are connected and a 200 ms settling pause has passed, the CPU time
// of the thread named "tarvolin-relay" is sampled around an idle sleep. The result is a fraction
// of one core: 0.01 s of CPU over 5 s gives 0.002, which is printed as 0.200 %.
double idleLoopCpu(const test::TestCertificates& certs, int idleSeconds) {
    test::TlsTestPeer peer(certs, {});
    session::ClientLoop loop({"localhost", peer.port(), certs.caFile().string()});
    std::vector<std::shared_ptr<session::ClientMailbox>> mailboxes;
    for (int i = 0; i < 8; ++i) {
        mailboxes.push_back(session::ClientMailbox::createViewer(loop));
    }
    for (auto& m : mailboxes) {
        while (!m->status().connected) {
            std::this_thread::sleep_for(1ms);
        }
    }
    std::this_thread::sleep_for(200ms);
    // threadCpuSeconds gives -1 when no thread has this name, so both samples are -1 and the
    // result is 0.
    const double before = bench::threadCpuSeconds("tarvolin-relay");
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double cpu = bench::threadCpuSeconds("tarvolin-relay") - before;
    const double elapsed = seconds(Clock::now() - start);
    for (auto& m : mailboxes) {
        // A connection that closed during the window is reported with its error, because the
        // figure then covers fewer than eight live mailboxes.
        if (m->status().closed) {
            std::fprintf(stderr, "an idle connection closed: %s\n", m->status().error.c_str());
        }
        m->abandon();
    }
    return cpu / elapsed;
}

}  // namespace

// Arguments are read with atoi, so non-numeric text becomes 0. With 0 messages both runs report 0
// MB/s and the ratio comes out as NaN.
int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 5;
    test::TestCertificates certs;
    // The plain run always comes first and each side runs once, so there is no alternation between
    // them.
    const double plain = plainTlsThroughput(certs, messages);
    const double mailbox = mailboxThroughput(certs, messages);
    std::printf("plain OpenSSL TLS 1.3 loopback: %8.1f MB/s\n", plain);
    std::printf("ClientMailbox -> TLS loopback:  %8.1f MB/s\n", mailbox);
    std::printf("ratio mailbox/plain:            %8.2f\n", mailbox / plain);
    const double idle = idleLoopCpu(certs, idleSeconds);
    std::printf("idle loop, 8 mailboxes:         %8.3f %% of one core\n", idle * 100);
}
