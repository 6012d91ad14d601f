// The relay server forwarding 64 KiB VideoAccessUnit frames from one Host to
// one Viewer over loopback TLS, against a plain OpenSSL TLS 1.3 loopback stream
// of the same frames to a peer that drains them, measured in the same run
// (three rounds each, alternating; the medians are compared). The relay path
// costs two TLS hops where the plain stream costs one, so the ratio shows what
// the relay adds on top of its own decryption and encryption. Also reports the
// relay thread's CPU time per GB forwarded.
// usage: bench_relay_server [frames=3000] [rounds=3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <pthread.h>

#include "relay/framing.h"
#include "relay/messages.h"
#include "relay_server.h"
#include "relay_server_test_client.h"
#include "support/tls_test_peer.h"
#include "thread_cpu.h"
#include "tls_server.h"

using namespace tarvolin::remote;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPayload = 64 * 1024;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The plain stream and the relayed stream send byte-identical frames, apart from the session id
// written by encode.
std::vector<std::uint8_t> frameBytes(std::uint64_t sessionId) {
    const std::vector<std::uint8_t> data(kPayload - 8, 0x3C);
    return encodeFrame(encode(VideoAccessUnit{1, data}, sessionId));
}

// RawRelayClient talks straight to a draining TlsTestPeer with no relay in between, which makes
// this a single TLS hop. The measurement runs from the first write until the peer has counted
// every byte.
double plainTls(const test::TestCertificates& certs, int frames) {
    std::atomic<std::uint64_t> received{0};
    test::TlsTestPeer peer(certs,
                           {.behaviour = [&](test::PeerConnection& c) { c.drain(received); }});
    test::RawRelayClient client(peer.port(), certs.caFile());
    const std::vector<std::uint8_t> frame = frameBytes(1);
    const std::uint64_t total = static_cast<std::uint64_t>(frames) * frame.size();
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        if (!client.sendBytes(frame)) {
            std::fprintf(stderr, "plain TLS write failed\n");
            std::exit(1);
        }
    }
    while (received.load() < total) {
        std::this_thread::sleep_for(100us);
    }
    return static_cast<double>(total) / seconds(Clock::now() - start) / 1e6;
}

struct RelayRun {
    double megabytesPerSecond;
    double cpuSecondsPerGigabyte;
};

// A relay is started on an ephemeral port. A Host registers and a Viewer connects with the
// returned device number and session code. The Host approves, and both handshakes' replies are
// read off before the clock starts. Frames then flow Host → relay → Viewer while a second thread
// drains the Viewer side.
RelayRun throughRelay(const test::TestCertificates& certs, int frames) {
    const relay::TlsServerContext tls(certs.certificateFile(test::CertificateKind::Good).string(),
                                      certs.keyFile().string());
    relay::ServerConfig config;
    config.listen = "127.0.0.1";
    // Port 0 lets the system pick a free port, and server.port() reports the one it chose.
    config.port = 0;
    relay::RelayServer server(config, tls);
    // The serving thread names itself before run(), and threadCpuSeconds finds it by that exact
    // name (12 characters, within the 15 that pthread names allow).
    std::jthread serving([&] {
        ::pthread_setname_np(::pthread_self(), "relay-server");
        server.run();
    });
    test::RawRelayClient host(server.port(), certs.caFile());
    const auto identity = test::testIdentity(9);
    const auto registered = host.registerHost(*identity);
    test::RawRelayClient viewer(server.port(), certs.caFile());
    if (!registered || !viewer.helloAsViewer()) {
        std::fprintf(stderr, "relay set-up failed\n");
        std::exit(1);
    }
    const auto code = decodeAs<HostRegistered>(*registered);
    viewer.send(
        encode(ConnectRequest{code.deviceNumber, code.sessionCode, test::testStream(), {}}));
    // The Host's first message carries the session id that the frames and the approval must be
    // tagged with.
    const auto offer = host.next();
    host.send(encode(ApprovalDecision{true, true}, offer->sessionId));
    host.next();
    viewer.next();
    viewer.next();  // the offer, then SessionActive

    const std::vector<std::uint8_t> frame = frameBytes(offer->sessionId);
    const std::uint64_t total = static_cast<std::uint64_t>(frames) * frame.size();
    std::uint64_t got = 0;
    const double cpuBefore = bench::threadCpuSeconds("relay-server");
    const auto start = Clock::now();
    // The Viewer is drained concurrently, because with both ends on one thread the relay's buffers
    // would fill and the Host's writes would stall until their 30 s timeout.
    std::jthread reading([&] { got = viewer.drain(total, 120s); });
    for (int i = 0; i < frames; ++i) {
        if (!host.sendBytes(frame, 30s)) {
            std::fprintf(stderr, "relay write failed\n");
            std::exit(1);
        }
    }
    reading.join();
    const double elapsed = seconds(Clock::now() - start);
    // The CPU sample is taken before requestStop, so shutdown work is not counted. The serving
    // jthread is destroyed before server and joins at scope exit.
    const double cpu = bench::threadCpuSeconds("relay-server") - cpuBefore;
    server.requestStop();
    // A drain that stopped at its 120 s limit leaves got short of total, and the run is abandoned
    // instead of reporting a partial rate.
    if (got < total) {
        std::fprintf(stderr, "the viewer got %llu of %llu bytes\n",
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(total));
        std::exit(1);
    }
    // CPU seconds are divided by decimal gigabytes: 3000 frames of about 65.5 KB are about 0.197
    // GB, so 0.5 s of relay CPU gives about 2.5 s/GB.
    return {static_cast<double>(total) / elapsed / 1e6, cpu / (static_cast<double>(total) / 1e9)};
}

// The vector is taken by value and sorted, and the upper middle element is returned. For {1, 2, 3,
// 4} that is 3. An empty vector must not be passed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    relay::tuneAllocator();  // as the relay executable does
    const int frames = argc > 1 ? std::atoi(argv[1]) : 3000;
    // Rounds are clamped to at least 1 so that median always has an element; frames are not
    // clamped.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    test::TestCertificates certs;
    std::vector<double> plain;
    std::vector<double> relayed;
    std::vector<double> cpu;
    // Within each round the plain run goes first and the relay run follows, so slow phases of the
    // machine affect both sides.
    for (int r = 0; r < rounds; ++r) {
        plain.push_back(plainTls(certs, frames));
        const RelayRun run = throughRelay(certs, frames);
        relayed.push_back(run.megabytesPerSecond);
        cpu.push_back(run.cpuSecondsPerGigabyte);
        std::printf("round %d: plain %8.1f MB/s, relay %8.1f MB/s\n", r + 1, plain.back(),
                    relayed.back());
    }
    std::printf("plain OpenSSL TLS 1.3 loopback (median):   %8.1f MB/s\n", median(plain));
    std::printf("Host -> relay -> Viewer, 64 KiB (median):  %8.1f MB/s\n", median(relayed));
    std::printf("ratio relay/plain:                         %8.2f\n",
                median(relayed) / median(plain));
    // Each median is taken on its own, so the CPU figure and the throughput may come from
    // different rounds.
    std::printf("relay thread CPU per GB forwarded:         %8.2f s\n", median(cpu));
}
