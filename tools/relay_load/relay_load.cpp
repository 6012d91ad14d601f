// tarvolin-relay-load: puts a Tarvolin.Remote.Relay that it starts itself under
// load on loopback and reports what the relay process spent.
//
//   idle:     N Viewer connections that only send heartbeats (every 1.5 s, as
//             real clients do): the relay's CPU and its resident memory per
//             connection.
//   sessions: N Host/Viewer pairs with an active session, each Host streaming
//             video at a fixed bit rate: the relay's CPU per Gbit/s forwarded.
//
// Only 127.0.0.1 is ever used, every loop ends by count or by time, and the
// relay is stopped (SIGTERM, then SIGKILL) before the tool exits.
//
// usage: tarvolin-relay-load --relay PATH --certs DIR (idle|sessions)
//          [--count N] [--seconds S] [--rate BITS_PER_SECOND]
// DIR is a folder made by scripts/dev-ca (ca.pem, relay-chain.pem, relay.key).
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "relay/device_proof.h"
#include "relay/frame_reader.h"
#include "relay/frame_writer.h"
#include "relay/framing.h"
#include "relay/messages.h"
#include "relay/tls_client.h"

using namespace tarvolin::remote;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Set-up covers every handshake, registration and session start together; the warm-up then runs
// traffic before measuring starts.
constexpr auto kSetupLimit = 90s;
constexpr auto kWarmUp = 2s;
constexpr auto kHeartbeat = 1500ms;
// At most this many clients are in TCP connect or TLS handshake at once; connectNext refills the
// slots as they finish.
constexpr int kMaxPendingConnects = 128;
// Frames per second for each streaming Host; this also sets the frame size in main.
constexpr int kFrameRate = 30;
constexpr int kMaxCount = 10'000;
constexpr int kMaxSeconds = 300;

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "tarvolin-relay-load: %s\n", text.c_str());
    std::exit(1);
}

// ---- the relay process ----------------------------------------------------

struct RelayProcess {
    // -1 or 0 means no running relay; stop() resets it, so a second call does nothing.
    pid_t pid = -1;
    std::uint16_t port = 0;

    ~RelayProcess() { stop(); }
    void stop() {
        if (pid <= 0) {
            return;
        }
        ::kill(pid, SIGTERM);
        // Allows up to 100 × 50 ms = 5 s after SIGTERM before SIGKILL; waitpid also reaps the
        // child.
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            ::usleep(50'000);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

void startRelay(RelayProcess& relay, const std::string& executable, const std::string& certs,
                int maxConnections) {
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd relay; dup2 makes stdout a copy without
    // that flag, so only stdout survives exec.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe failed");
    }
    const std::string chain = certs + "/relay-chain.pem";
    const std::string key = certs + "/relay.key";
    const std::string limit = std::to_string(maxConnections);
    relay.pid = ::fork();
    if (relay.pid < 0) {
        fail("fork failed");
    }
    if (relay.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDERR_FILENO);  // one log line per connection event
        const char* argv[] = {
            executable.c_str(), "--listen",    "127.0.0.1", "--port",    "0",
            "--cert",           chain.c_str(), "--key",     key.c_str(), "--max-connections",
            limit.c_str(),      nullptr};
        ::execv(executable.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(out[1]);
    // With the write end closed here, read returns 0 if the relay exits before writing, and the
    // wait ends.
    std::string line;
    const auto deadline = Clock::now() + 10s;
    // Reads until a newline arrives or 10 s pass, polling in 100 ms steps.
    while (Clock::now() < deadline && line.find('\n') == std::string::npos) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            line.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(out[0]);
    const std::string prefix = "Listening on port ";
    // For "Listening on port 40123\n", stoi reads 40123 and stops at the newline; any other first
    // line, or none, aborts the run.
    if (line.rfind(prefix, 0) != 0) {
        fail("the relay did not start: " + line);
    }
    relay.port = static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

struct ProcessSample {
    double cpuSeconds = 0;
    double residentKiB = 0;
};

// Reads a process's CPU time and resident memory from /proc; any value it cannot find stays 0.
ProcessSample sample(pid_t pid) {
    ProcessSample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which sits in parentheses.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) {
        fields.push_back(f);
    }
    if (fields.size() > 13) {
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        // Counting from the state field as index 0, indexes 11 and 12 are stat fields 14 and 15,
        // user and system time in clock ticks.
        s.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;  // utime, stime
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // "VmRSS:   2048 kB" leaves "   2048 kB", and stod reads 2048, in KiB.
            s.residentKiB = std::stod(line.substr(6));
        }
    }
    return s;
}

// This tool's own user plus system time, reported next to the relay's because both run on the same
// machine.
double ownCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// ---- clients ----------------------------------------------------------------

enum class Phase { Connecting, Handshaking, Ready, Closed };

// One TLS connection to the relay, as a Host or a Viewer; index is its slot in Load::clients and
// its epoll key.
struct Client {
    int index = 0;
    bool host = false;
    int fd = -1;
    SSL* ssl = nullptr;
    std::unique_ptr<SslChannel> channel;
    FrameReader reader;
    FrameWriter writer{8 * 1024 * 1024, 100'000};
    Phase phase = Phase::Connecting;
    // The events last given to epoll, so that setInterest can skip updates that change nothing.
    std::uint32_t interest = 0;
    // Only Hosts have an identity; it answers the relay's device challenge.
    std::shared_ptr<const device::Identity> identity;
    std::optional<HostRegistered> registered;
    bool viewerReady = false;
    bool requested = false;
    // Session id from the SessionOffer; video frames are sent on it.
    std::uint64_t session = 0;
    bool active = false;
    Clock::time_point nextHeartbeat{};
    Clock::time_point nextFrame{};
    std::uint64_t heartbeatSequence = 0;
    std::uint64_t replies = 0;
    // Bytes of video frames received, counted on Viewers.
    std::uint64_t videoBytes = 0;

    // Frees the SSL before closing the descriptor it uses; a closed client's descriptor is closed
    // only here.
    ~Client() {
        SSL_free(ssl);
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// One epoll loop drives every client on the main thread; close only counts and deregisters a
// client, and frees nothing.
struct Load {
    SSL_CTX* context = nullptr;
    int epoll = -1;
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<Client>> clients;
    int pendingConnects = 0;
    int nextToConnect = 0;
    int closedClients = 0;
    std::vector<std::uint8_t> videoData;

    void setInterest(Client& c, std::uint32_t events) {
        if (events != c.interest) {
            epoll_event e{};
            e.events = events;
            // data.u64 carries the client's index, which run uses to find the client again.
            e.data.u64 = static_cast<std::uint64_t>(c.index);
            ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &e);
            c.interest = events;
        }
    }

    void close(Client& c) {
        if (c.phase == Phase::Closed) {
            return;
        }
        // Connecting and Handshaking clients count as pending, so closing one frees a connect
        // slot.
        if (c.phase != Phase::Ready) {
            --pendingConnects;
        }
        c.phase = Phase::Closed;
        // closedClients makes set-up fail and the exit status 1.
        ++closedClients;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
    }

    void connectNext() {
        // Keeps up to kMaxPendingConnects handshakes in flight; nextToConnect only grows, so each
        // client connects once.
        while (pendingConnects < kMaxPendingConnects &&
               nextToConnect < static_cast<int>(clients.size())) {
            Client& c = *clients[static_cast<std::size_t>(nextToConnect++)];
            c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (c.fd < 0) {
                fail(std::string("socket: ") + std::strerror(errno) +
                     " (is the descriptor limit high enough?)");
            }
            const int one = 1;
            ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A non-blocking connect normally reports EINPROGRESS; writability later shows that it
            // finished.
            if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                errno != EINPROGRESS) {
                fail(std::string("connect: ") + std::strerror(errno));
            }
            c.ssl = SSL_new(context);
            SSL_set_fd(c.ssl, c.fd);
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c.ssl), "127.0.0.1");
            // Client mode, so SSL_do_handshake in service drives a client handshake.
            SSL_set_connect_state(c.ssl);
            c.channel = std::make_unique<SslChannel>(c.ssl);
            epoll_event e{};
            e.events = EPOLLOUT;
            e.data.u64 = static_cast<std::uint64_t>(c.index);
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &e);
            // A connecting socket becomes writable once TCP connects, and that wakeup starts the
            // handshake.
            c.interest = EPOLLOUT;
            ++pendingConnects;
        }
    }

    void send(Client& c, RelayMessage&& m) {
        // Messages for clients that are not yet Ready are not queued; a refused queue ends the
        // whole run through fail.
        if (c.phase == Phase::Ready && !c.writer.queueMessage(std::move(m))) {
            // The writer is full: this client is behind; drop nothing silently.
            fail("a client's own queue overflowed");
        }
    }

    void service(Client& c, Clock::time_point now) {
        if (c.phase == Phase::Closed) {
            return;
        }
        if (c.phase == Phase::Connecting || c.phase == Phase::Handshaking) {
            // Runs again on each wakeup until the handshake finishes; WANT_READ or WANT_WRITE
            // selects the one event it waits for.
            c.phase = Phase::Handshaking;
            const int r = SSL_do_handshake(c.ssl);
            if (r != 1) {
                const int e = SSL_get_error(c.ssl, r);
                ERR_clear_error();
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    setInterest(c, e == SSL_ERROR_WANT_READ ? EPOLLIN : EPOLLOUT);
                    return;
                }
                close(c);
                return;
            }
            c.phase = Phase::Ready;
            // The client leaves the pending count here, freeing a slot for connectNext.
            --pendingConnects;
            c.reader.setNamedRequest(true);
            c.writer.setNamedRequest(true);
            c.nextHeartbeat = now + kHeartbeat;
            // A Host opens with DeviceHello and its public key, a Viewer with a Hello in the
            // Viewer role.
            send(c, c.host ? encode(DeviceHello{c.identity->publicKey()})
                           : encode(Hello{ClientRole::Viewer}));
        }
        try {
            // At most 64 passes per wakeup, so one busy client cannot hold the loop;
            // level-triggered epoll reports it again if data is left.
            for (int i = 0; i < 64; ++i) {
                std::optional<RelayMessage> m = c.reader.readMessage(*c.channel);
                if (!m) {
                    // Decrypted data held by OpenSSL does not wake epoll, so it is read now; these
                    // retries also count toward the 64.
                    if (SSL_has_pending(c.ssl) == 1) {
                        continue;
                    }
                    break;
                }
                onMessage(c, std::move(*m), now);
            }
            c.writer.flush(*c.channel);
        } catch (const std::exception& error) {
            // Reader, writer and channel errors end only this client.
            std::fprintf(stderr, "client %d: %s\n", c.index, error.what());
            close(c);
            return;
        }
        // EPOLLOUT is asked for only while bytes remain queued; with level-triggered epoll a
        // writable socket would otherwise wake the loop without pause.
        setInterest(c, EPOLLIN | (c.writer.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT)));
    }

    void onMessage(Client& c, RelayMessage&& m, Clock::time_point now) {
        switch (m.messageType()) {
            case MessageType::HeartbeatReply:
                ++c.replies;
                break;
            case MessageType::ViewerReady:
                c.viewerReady = true;
                break;
            case MessageType::DeviceChallenge: {
                std::array<std::uint8_t, 32> binding{};
                // Exports the same labelled keying material the relay checks, which binds the
                // signature to this TLS connection.
                SSL_export_keying_material(c.ssl, binding.data(), binding.size(),
                                           kDeviceExporterLabel.data(), kDeviceExporterLabel.size(),
                                           nullptr, 0, 0);
                send(c, encode(DeviceProof{c.identity->signChallenge(m.payload, binding)}));
                break;
            }
            case MessageType::HostRegistered:
                c.registered = decodeAs<HostRegistered>(m);
                break;
            case MessageType::SessionOffer:
                c.session = m.sessionId;
                if (c.host) {
                    // The Host approves every offer at once.
                    send(c, encode(ApprovalDecision{true, false}, m.sessionId));
                }
                break;
            case MessageType::SessionActive:
                c.active = true;
                // The first frame becomes due at the next tick.
                c.nextFrame = now;
                break;
            case MessageType::VideoAccessUnit:
                c.videoBytes += m.frameSize();
                break;
            case MessageType::SessionEnded:
            case MessageType::RequestFailed:
            case MessageType::DeviceInUse:
                std::fprintf(stderr, "client %d: the relay sent %s\n", c.index,
                             std::string(messageName(m.type)).c_str());
                // Any of these counts as a lost client and fails the run.
                close(c);
                break;
            default:
                break;
        }
    }

    // Heartbeats for everyone; video frames for streaming Hosts.
    void tick(Clock::time_point now) {
        for (auto& p : clients) {
            Client& c = *p;
            if (c.phase != Phase::Ready) {
                continue;
            }
            bool queued = false;
            // Every Ready client, Host or Viewer, sends a heartbeat every 1.5 s.
            if (now >= c.nextHeartbeat) {
                send(c, encode(Heartbeat{++c.heartbeatSequence}));
                c.nextHeartbeat = now + kHeartbeat;
                queued = true;
            }
            // Frames are held back while a Host has 1,000,000 bytes or more queued; nextFrame does
            // not advance then, so the schedule catches up at one frame per tick.
            if (c.host && c.active && now >= c.nextFrame && c.writer.bytesQueued() < 1'000'000) {
                send(c, encode(VideoAccessUnit{static_cast<std::uint64_t>(c.heartbeatSequence),
                                               videoData},
                               c.session));
                // 1,000,000 / 30 = 33,333 µs per frame; adding to the previous due time rather
                // than to now keeps the average at 30 frames per second.
                c.nextFrame += std::chrono::microseconds(1'000'000 / kFrameRate);
                queued = true;
            }
            if (queued) {
                try {
                    // Flushed at once instead of waiting for EPOLLOUT.
                    c.writer.flush(*c.channel);
                } catch (const std::exception&) {
                    close(c);
                    continue;
                }
                setInterest(
                    c, EPOLLIN | (c.writer.empty() ? 0u : static_cast<std::uint32_t>(EPOLLOUT)));
            }
        }
    }

    // Runs the loop until `until` or `done` says so.
    template <typename Done>
    void run(Clock::time_point until, std::chrono::milliseconds tickPeriod, Done done) {
        std::vector<epoll_event> events(1024);
        auto nextTick = Clock::now();
        while (Clock::now() < until && !done()) {
            // Refills connect slots freed since the last pass.
            connectNext();
            // Sleeps until the next tick is due; the extra millisecond keeps a wait that truncated
            // to 0 from spinning. With 4.7 ms left, epoll waits 4 + 1 = 5 ms.
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(nextTick - Clock::now(), Clock::duration::zero()));
            const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()),
                                       static_cast<int>(wait.count()) + 1);
            const auto now = Clock::now();
            for (int i = 0; i < n; ++i) {
                // The event's u64 is the client's index in clients.
                service(*clients[events[static_cast<std::size_t>(i)].data.u64], now);
            }
            // Ticks run after the events, so heartbeats and frames go out even when no socket is
            // ready.
            if (now >= nextTick) {
                tick(now);
                nextTick = now + tickPeriod;
            }
        }
    }
};

// Raises only the soft limit, up to needed, and only when the hard limit allows it; otherwise the
// run could not open its sockets, so it stops.
void raiseDescriptorLimit(int needed) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(needed);
    if (limit.rlim_cur < wanted) {
        if (limit.rlim_max < wanted) {
            fail("the descriptor limit (hard " + std::to_string(limit.rlim_max) +
                 ") is below the " + std::to_string(needed) + " this run needs");
        }
        limit.rlim_cur = wanted;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string relayPath;
    std::string certs;
    std::string mode;
    int count = -1;
    int seconds = 20;
    long rate = 4'000'000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument as the option's value.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                fail(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--relay") {
            relayPath = value();
        } else if (a == "--certs") {
            certs = value();
        } else if (a == "--count") {
            // atoi gives 0 for text that is not a number, and the range check below refuses that.
            count = std::atoi(value().c_str());
        } else if (a == "--seconds") {
            seconds = std::atoi(value().c_str());
        } else if (a == "--rate") {
            rate = std::atol(value().c_str());
        } else if (a == "idle" || a == "sessions") {
            mode = a;
        } else {
            fail("unknown argument " + a);
        }
    }
    if (relayPath.empty() || certs.empty() || mode.empty()) {
        fail(
            "usage: tarvolin-relay-load --relay PATH --certs DIR (idle|sessions) [--count N] "
            "[--seconds S] [--rate BITS_PER_SECOND]");
    }
    const bool idle = mode == "idle";
    if (count < 0) {
        // Defaults are 5000 idle connections or 200 sessions.
        count = idle ? 5000 : 200;
    }
    if (count < 1 || count > kMaxCount || seconds < 1 || seconds > kMaxSeconds || rate < 8'000 ||
        rate > 100'000'000) {
        fail("--count 1..10000, --seconds 1..300, --rate 8000..100000000");
    }
    // Each session needs a Host and a Viewer, so 200 sessions use 400 connections.
    const int connections = idle ? count : 2 * count;
    // 64 descriptors above the client count leave room for the epoll, the pipe and files.
    raiseDescriptorLimit(connections + 64);
    // Writes to a closed connection then fail with EPIPE instead of ending the tool.
    std::signal(SIGPIPE, SIG_IGN);

    RelayProcess relay;
    // The relay's own connection limit is 16 above what the run opens.
    startRelay(relay, relayPath, certs, connections + 16);
    Load load;
    load.port = relay.port;
    load.context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(load.context, TLS1_3_VERSION);
    SSL_CTX_set_verify(load.context, SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL take less than a whole frame when the socket is full; released
    // buffers keep the idle connections small on this side.
    SSL_CTX_set_mode(load.context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_load_verify_file(load.context, (certs + "/ca.pem").c_str()) != 1) {
        fail("cannot load " + certs + "/ca.pem");
    }
    // The leading byte is the length of the protocol name, as ALPN lists are encoded; sizeof minus
    // 1 drops the string's terminating zero.
    const unsigned char alpn[] = "\x1ftarvolin-remote/1-named-request";
    SSL_CTX_set_alpn_protos(load.context, alpn, sizeof alpn - 1);
    load.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Sized so each encoded frame, header and 8-byte timestamp included, is rate / 8 / 30 bytes.
    // The default of 4,000,000 bit/s gives 500,000 / 30 = 16,666 bytes per frame, about 4 Mbit/s
    // at 30 frames per second.
    load.videoData.assign(static_cast<std::size_t>(rate / 8 / kFrameRate) - 8 - kFrameHeaderSize,
                          0x5A);

    for (int i = 0; i < connections; ++i) {
        auto c = std::make_unique<Client>();
        c->index = i;
        // In sessions mode clients 0 to count−1 are Hosts and count to 2×count−1 are their
        // Viewers; Viewer count + i pairs with Host i.
        c->host = !idle && i < count;
        if (c->host) {
            std::array<std::uint8_t, 32> seed{};
            for (std::size_t b = 0; b < seed.size(); ++b) {
                seed[b] = static_cast<std::uint8_t>((i * 31 + static_cast<int>(b) * 7 + 1) & 0xFF);
            }
            // Writing i's two low bytes first gives every Host index up to 10,000 a distinct seed;
            // i = 300 gives seed[0] = 44 and seed[1] = 1.
            seed[0] = static_cast<std::uint8_t>(i & 0xFF);
            seed[1] = static_cast<std::uint8_t>(i >> 8);
            c->identity = std::make_shared<const device::Identity>(seed);
        }
        load.clients.push_back(std::move(c));
    }

    ::usleep(200'000);
    // The relay's baseline with no clients, for the per-connection memory figure.
    const ProcessSample empty = sample(relay.pid);
    const auto setupDeadline = Clock::now() + kSetupLimit;
    const auto tickPeriod = idle ? 50ms : 5ms;
    // Closed clients count as done so that set-up does not wait on them; the check after the run
    // turns them into a failure.
    const auto allReady = [&] {
        return std::all_of(load.clients.begin(), load.clients.end(), [](const auto& c) {
            return c->phase == Phase::Closed ||
                   (c->host ? c->registered.has_value() : c->viewerReady);
        });
    };
    // The same 90 s deadline covers this run and the session set-up below.
    load.run(setupDeadline, tickPeriod, allReady);
    if (!allReady() || load.closedClients > 0) {
        fail("set-up did not finish: " + std::to_string(load.closedClients) + " closed");
    }
    if (!idle) {
        for (int i = 0; i < count; ++i) {
            Client& host = *load.clients[static_cast<std::size_t>(i)];
            Client& viewer = *load.clients[static_cast<std::size_t>(count + i)];
            // The Viewer asks for its paired Host's session with the number and code that Host was
            // registered with.
            load.send(viewer, encode(ConnectRequest{host.registered->deviceNumber,
                                                    host.registered->sessionCode,
                                                    StreamParameters{1280, 720, 4'000'000, 30},
                                                    {}}));
            // Flushed straight away; EPOLLOUT interest covers whatever the socket did not take.
            viewer.writer.flush(*viewer.channel);
            load.setInterest(viewer, EPOLLIN | EPOLLOUT);
        }
        load.run(setupDeadline, tickPeriod, [&] {
            return std::all_of(load.clients.begin(), load.clients.end(), [](const auto& c) {
                return c->phase == Phase::Closed || c->active;
            });
        });
    }
    // Two seconds of traffic before measuring, so start-up work is not counted.
    load.run(Clock::now() + kWarmUp, tickPeriod, [] { return false; });
    if (load.closedClients > 0) {
        fail(std::to_string(load.closedClients) + " connections closed during set-up");
    }

    const auto videoTotal = [&] {
        std::uint64_t bytes = 0;
        for (const auto& c : load.clients) {
            bytes += c->videoBytes;
        }
        return bytes;
    };
    const ProcessSample before = sample(relay.pid);
    const double ownBefore = ownCpuSeconds();
    const std::uint64_t bytesBefore = videoTotal();
    const auto start = Clock::now();
    // CPU, memory and forwarded bytes are sampled just before and just after this run.
    load.run(start + std::chrono::seconds(seconds), tickPeriod, [] { return false; });
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const ProcessSample after = sample(relay.pid);
    const double own = ownCpuSeconds() - ownBefore;
    const std::uint64_t forwarded = videoTotal() - bytesBefore;
    std::uint64_t replies = 0;
    for (const auto& c : load.clients) {
        replies += c->replies;
    }

    // CPU seconds per wall-clock second; 3 s of relay CPU over 20 s gives 0.15, printed as 15 % of
    // one core.
    const double relayCores = (after.cpuSeconds - before.cpuSeconds) / elapsed;
    std::printf("mode %s, %d %s, %.1f s measured, %d connections closed\n", mode.c_str(), count,
                idle ? "idle connections" : "sessions", elapsed, load.closedClients);
    std::printf("relay CPU:            %.2f %% of one core\n", relayCores * 100);
    std::printf("load tool CPU:        %.2f %% of one core (same machine)\n", own / elapsed * 100);
    if (idle) {
        std::printf("relay resident memory: %.0f KiB empty, %.0f KiB with %d connections\n",
                    empty.residentKiB, after.residentKiB, count);
        // 60,000 KiB with 5000 connections against 10,000 KiB empty gives 10.0 KiB per connection.
        std::printf("per idle connection:  %.1f KiB\n",
                    (after.residentKiB - empty.residentKiB) / count);
        std::printf("heartbeat replies:    %llu\n", static_cast<unsigned long long>(replies));
    } else {
        // Counted on Viewers, so this is what the relay delivered; 200 sessions at 4 Mbit/s come
        // to about 0.8 Gbit/s.
        const double gbits = static_cast<double>(forwarded) * 8 / elapsed / 1e9;
        std::printf("forwarded to viewers: %.3f Gbit/s (%.2f Mbit/s per session, %.1f asked)\n",
                    gbits, gbits * 1000 / count, static_cast<double>(rate) / 1e6);
        std::printf("relay CPU per Gbit/s: %.3f cores\n", relayCores / gbits);
        std::printf("relay resident memory: %.0f KiB\n", after.residentKiB);
    }
    // Clients free their SSL objects before the context they came from is freed.
    load.clients.clear();
    SSL_CTX_free(load.context);
    ::close(load.epoll);
    relay.stop();
    // Any closed client, including one lost during measurement, gives exit status 1.
    return load.closedClients > 0 ? 1 : 0;
}
