// The relay's event loop: listening sockets, TLS, reading and writing frames,
// closing, deadlines and the metrics endpoint. What each message leads to is in
// relay_conversations.cpp.
#include "relay_server.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/debug_log.h"
#include "relay/framing.h"
#include "relay/tls_client.h"
#include "relay_server_impl.h"

namespace tarvolin::remote::relay {

using namespace detail;

namespace {

using namespace std::chrono_literals;

// Upper bound on messages taken from one connection per call of readMessages, and on the 4096-byte
// discarding reads per call while it drains; a connection that reaches it is listed in readAgain
// and served again on the next pass.
constexpr int kMessagesPerService = 32;
// Accepts per readiness event; the listeners are level-triggered, so connections still waiting
// after this many surface again on the next epoll_wait.
constexpr int kAcceptsPerEvent = 64;
// Metrics sockets accepted beyond this many are closed at once when their UniqueFd leaves scope.
constexpr std::size_t kMaxMetricsClients = 16;
// A metrics request that grows past this without a blank line ending its headers is dropped.
constexpr std::size_t kMaxMetricsRequest = 4096;
// Housekeeping drops a metrics client whose deadline has passed, however far its request got.
constexpr auto kMetricsDeadline = 5s;
// Room above the queue limit for the largest frame and the relay's own
// messages, so that a frame taken while under the limit always fits.
constexpr std::size_t kQueueHeadroom = kFrameHeaderSize + kMaxPayloadSize + 64 * 1024;
// A client whose answers from the relay pile up past this (counted since its
// queue was last empty) is not read until it takes them.
constexpr std::size_t kAnswerQueueLimit = 64 * 1024;
// Formats an address for the log as "address port N"; any family other than IPv4 or IPv6 leaves
// the text empty and gives " port 0".
std::string describe(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    std::uint16_t port = 0;
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    }
    return std::string(text) + " port " + std::to_string(port);
}
// Creates a non-blocking listening socket and returns it with the port actually bound, so a
// requested port 0 comes back as the one the kernel chose; any failure throws naming host and
// port, and UniqueFd closes the socket on the way out.
Bound listenOn(const std::string& host, std::uint16_t port, bool v6Only) {
    SocketAddress endpoint = ipSocketAddress(host, port);
    sockaddr_storage& address = endpoint.address;
    socklen_t length = endpoint.length;
    // The family comes from the parsed address, not from the text of `host`.
    const bool v6 = endpoint.family == AF_INET6;
    const std::string where = host + " port " + std::to_string(port);
    UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw std::runtime_error("Cannot create a socket for " + where + ": " +
                                 std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPV6_V6ONLY is set only on an IPv6 socket and only when asked, so an IPv4 socket can bind
    // the same port beside it.
    if (v6 && v6Only) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    // A failure in either bind or listen reports the errno of the call that failed, since the
    // second call runs only when the first succeeded.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        throw std::runtime_error("Cannot listen on " + where + ": " + std::strerror(errno));
    }
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t bound = socketPort(address);
    return {std::move(fd), bound};
}
}  // namespace

// Only the fields below come from the options; handshakeTimeout, silenceTimeout, queueLimit,
// housekeepingPeriod and guessing keep the defaults of ServerConfig.
ServerConfig ServerConfig::fromOptions(const RelayOptions& options) {
    ServerConfig config;
    config.listen = options.listen;
    config.port = options.port;
    config.metrics = options.metrics;
    config.codeLifetime = std::chrono::seconds(options.codeLifetimeSeconds);
    config.offerTimeout = std::chrono::seconds(options.offerTimeoutSeconds);
    config.slowGrace = std::chrono::seconds(options.slowGraceSeconds);
    config.maxConnections = options.maxConnections;
    return config;
}
// ---- set-up ------------------------------------------------------------------

void RelayServer::Impl::open() {
    // OpenSSL writes to sockets with plain send(): a client that vanishes must
    // end its own connection, not the process that serves everyone.
    static std::once_flag once;
    // call_once makes several servers in one process install the handler only once.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
    epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    wakeFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!epoll || !wakeFd) {
        throw std::runtime_error(std::string("Cannot create the event loop: ") +
                                 std::strerror(errno));
    }
    // The wake eventfd gets tag 0; a write to it by wake() or requestStop() makes epoll_wait
    // return.
    watch(wakeFd.get(), kWakeTag, EPOLLIN);
    if (config.listen.empty()) {
        // Both families on the same port: IPv6 first (alone, so that IPv4 gets
        // its own socket), IPv4 on the port the first one got. A machine
        // without IPv6 still serves IPv4.
        try {
            listeners.push_back(listenOn("::", config.port, true));
        } catch (const std::exception& error) {
            debugLog(std::string("relay: IPv6 unavailable, IPv4 only (") + error.what() + ")");
        }
        // If the IPv6 socket was bound, IPv4 reuses its port, so with port 0 both families end up
        // on one kernel-chosen port. If the IPv4 bind fails, open throws even though IPv6
        // succeeded.
        const std::uint16_t port = listeners.empty() ? config.port : listeners.front().port;
        listeners.push_back(listenOn("0.0.0.0", port, false));
    } else {
        // A single socket for an explicit address; the v6Only flag matters only when the address
        // is IPv6.
        listeners.push_back(listenOn(config.listen, config.port, true));
    }
    // Listener tags are kListenerTag plus the index, 1 and 2, which is what the loop's test
    // against kMetricsListenerTag relies on.
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        watch(listeners[i].socket.get(), kListenerTag + i, EPOLLIN);
    }
    if (config.metrics) {
        metricsListener = listenOn(config.metrics->host, config.metrics->port, true);
        watch(metricsListener->socket.get(), kMetricsListenerTag, EPOLLIN);
    }
}

// Registers a descriptor with the tag that the loop dispatches on; it throws if epoll refuses,
// which callers either let through or catch to drop that one client.
void RelayServer::Impl::watch(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.u64 = tag;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &e) != 0) {
        throw std::runtime_error(std::string("Cannot watch a socket: ") + std::strerror(errno));
    }
}

// Each pass waits for events, dispatches them, serves the connections the previous pass asked to
// revisit, runs housekeeping when due, flushes queued frames and only then destroys the
// connections closed during the pass.
void RelayServer::Impl::loop() {
    std::array<epoll_event, 256> events{};
    auto lastHousekeeping = std::chrono::steady_clock::now();
    while (!stopRequested.load(std::memory_order_acquire)) {
        // A zero timeout while connections wait in readAgain keeps buffered input from waiting up
        // to a housekeeping period (500 ms by default).
        const int timeout =
            readAgain.empty() ? static_cast<int>(config.housekeepingPeriod.count()) : 0;
        const int n =
            ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), timeout);
        // On EINTR, n is negative, so no event is dispatched and the pass continues with
        // readAgain, housekeeping and flushing.
        if (n < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("Event loop failed: ") + std::strerror(errno));
        }
        bool woken = false;
        // The swap hands the previous pass's requests to `again` and leaves readAgain empty, so
        // anything requeued during this pass is served on the next one.
        again.clear();
        again.swap(readAgain);
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) {
                std::uint64_t value = 0;
                // Reading resets the eventfd counter, so the descriptor stops being readable until
                // the next write.
                [[maybe_unused]] const auto r = ::read(wakeFd.get(), &value, sizeof value);
                woken = true;
            } else if (tag < kMetricsListenerTag) {
                acceptClients(listeners[tag - kListenerTag].socket.get());
            } else if (tag == kMetricsListenerTag) {
                acceptMetrics();
            } else if ((tag & kMetricsBit) != 0) {
                serviceMetrics(tag);
            } else if (Connection* c = find(tag)) {
                service(*c, events[i].events);
            }
        }
        // These calls use service's default of EPOLLIN, so the hang-up check there never fires for
        // them.
        for (std::uint64_t id : again) {
            if (Connection* c = find(id)) {
                service(*c);
            }
        }
        const auto real = std::chrono::steady_clock::now();
        // Whether housekeeping is due is judged by the steady clock, but the deadlines are judged
        // by the injected clock; a test that moves a manual clock and calls wake() gets
        // housekeeping on that pass.
        if (woken || n == 0 || real - lastHousekeeping >= config.housekeepingPeriod) {
            lastHousekeeping = real;
            housekeeping(clock.now());
        }
        // Flush what this pass queued, then let go of what it closed.
        flushDirty();
        // finishClose can end sessions, which may queue messages and close further connections, so
        // batches repeat until none is left and each batch's output is flushed.
        while (!closed.empty()) {
            std::vector<std::uint64_t> batch;
            batch.swap(closed);
            for (std::uint64_t id : batch) {
                if (const auto it = connections.find(id); it != connections.end()) {
                    finishClose(*it->second);
                }
            }
            flushDirty();
        }
    }
    shutdownAll();
}

// Entries whose connection has since closed, or whose frames an earlier flush already wrote, are
// skipped because flushPending was cleared.
void RelayServer::Impl::flushDirty() {
    for (std::size_t i = 0; i < dirty.size(); ++i) {
        if (Connection* c = find(dirty[i]); c != nullptr && c->flushPending) {
            flush(*c);
        }
    }
    dirty.clear();
}

// The TLS shutdown goes to every connection in the map, closing ones included; clearing the maps
// then destroys the connections and with them their sockets.
void RelayServer::Impl::shutdownAll() {
    for (auto& [id, c] : connections) {
        c->channel->shutdown();
    }
    if (!connections.empty()) {
        debugLog("relay: stopping, closed " + std::to_string(connections.size()) + " connections");
    }
    connections.clear();
    sessions.clear();
    devices.clear();
    metricsClients.clear();
}

// ---- connections -----------------------------------------------------------

void RelayServer::Impl::acceptClients(int listener) {
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        UniqueFd fd(::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
        // EAGAIN just ends the batch. Running out of descriptors or memory removes every listener
        // from epoll until housekeeping adds them back.
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop accepting until the next look at
                // the clock, instead of spinning on a listener that stays ready.
                debugLog(std::string("relay: cannot accept: ") + std::strerror(errno));
                for (const Bound& b : listeners) {
                    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, b.socket.get(), nullptr);
                }
                acceptPaused = true;
            }
            return;
        }
        const std::string peer = describe(address);
        // Over the limit, the socket is accepted only to be closed by UniqueFd when the loop
        // continues, and the refusal is counted.
        if (connections.size() >= config.maxConnections) {
            ++counters.connectionsRefusedFull;
            debugLog("relay: refused " + peer + ": connection limit reached");
            continue;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The writer's byte limit is queueLimit plus headroom: by default 8 MiB plus one frame
        // header, the largest payload and 64 KiB.
        auto c = std::make_unique<Connection>(config.queueLimit + kQueueHeadroom);
        c->id = nextConnectionId++;
        c->peer = peer;
        c->addressKey = addressKey(address);
        // This deadline covers TLS and the hello stages; housekeeping enforces it until the
        // connection becomes a Viewer or a Host.
        c->deadline = clock.now() + config.handshakeTimeout;
        try {
            // If the channel or its registration fails, the half-built connection is discarded and
            // never enters the map.
            c->channel = std::make_unique<ServerTlsChannel>(std::move(fd), tls);
            watch(c->channel->socket(), c->id, EPOLLIN);
        } catch (const std::exception& error) {
            debugLog("relay: refused " + peer + ": " + error.what());
            continue;
        }
        // Recording the registered interest lets updateInterest skip an epoll_ctl call that would
        // change nothing.
        c->interest = EPOLLIN;
        ++counters.connectionsAccepted;
        debugLog("relay: connection " + std::to_string(c->id) + " accepted from " + peer);
        // Ids only count up during a run, so a stale id in readAgain or dirty never names a newer
        // connection.
        connections.emplace(c->id, std::move(c));
    }
}

Connection* RelayServer::Impl::find(std::uint64_t id) {
    const auto it = connections.find(id);
    return it == connections.end() || it->second->closing ? nullptr : it->second.get();
}

void RelayServer::Impl::service(Connection& c, std::uint32_t events) {
    // epoll reports hang-up and error even with no events requested.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && (c.paused || c.backlogged)) {
        // Not reading, so the failure would never surface through a read.
        close(c, "connection lost");
        return;
    }
    // Each event advances the handshake one step; Pending asks updateInterest for EPOLLOUT when
    // the channel needs to write.
    if (c.stage == Stage::Handshake) {
        switch (c.channel->handshakeStep()) {
            case ServerTlsChannel::Handshake::Pending:
                updateInterest(c);
                return;
            case ServerTlsChannel::Handshake::Failed: {
                ++counters.handshakeFailures;
                const std::string detail = c.channel->failureDetail();
                close(c,
                      detail.empty() ? "TLS handshake failed" : "TLS handshake failed: " + detail);
                return;
            }
            case ServerTlsChannel::Handshake::Done:
                // After Done the switch falls through to reading at once, because the records that
                // finished the handshake may already carry a Hello.
                c.stage = Stage::AwaitingHello;
                c.reader.setNamedRequest(c.channel->namedRequest());
                c.writer.setNamedRequest(c.channel->namedRequest());
                // The silence timer starts here; housekeeping checks silence in every stage but
                // Handshake.
                c.lastReceived = clock.now();
                break;
        }
    }
    // Answers queued by the handlers are written by the flush right after, not only at the end of
    // the pass.
    readMessages(c);
    if (!c.closing) {
        flush(c);
    }
}

void RelayServer::Impl::readMessages(Connection& c) {
    // While draining, incoming bytes are discarded without being parsed; Failed closes the
    // connection with the reason set when it was refused.
    if (c.draining) {
        std::array<std::uint8_t, 4096> scratch{};
        for (int i = 0; i < kMessagesPerService; ++i) {
            const IoResult r = c.channel->read(scratch);
            if (r.status == IoStatus::Failed) {
                c.channel->failureDetail();
                close(c, c.closeReason);
                return;
            }
            if (r.status == IoStatus::WouldBlock) {
                return;
            }
        }
        // The read budget ran out with data possibly left, so the connection is read again next
        // pass.
        readAgain.push_back(c.id);
        return;
    }
    int handled = 0;
    try {
        while (!c.closing && !c.paused) {
            // Once more than 64 KiB of the relay's answers are unread, reading stops; flush clears
            // the flag and requeues the connection once the backlog comes back under the limit.
            if (c.answerBacklog > kAnswerQueueLimit) {
                c.backlogged = true;
                updateInterest(c);
                return;
            }
            if (handled == kMessagesPerService) {
                // Fair to the others: come back on the next pass.
                readAgain.push_back(c.id);
                return;
            }
            // Comparing bytesReceived counts bytes of an unfinished frame as activity, so a slow
            // large frame does not trip the silence timeout.
            const std::uint64_t before = c.reader.bytesReceived();
            // The gate wraps the channel so the reader sees frames only up to the gate's limit,
            // kUnapprovedPayloadLimit from construction on.
            FrameGate::Channel gated(c.gate, *c.channel);
            std::optional<RelayMessage> message = c.reader.readMessage(gated);
            if (c.reader.bytesReceived() != before) {
                c.lastReceived = clock.now();
            }
            if (!message) {
                // Decrypted bytes held by TLS give epoll nothing to report, so the connection has
                // to be requeued by hand.
                if (c.channel->hasBufferedData()) {
                    readAgain.push_back(c.id);
                }
                return;
            }
            ++handled;
            handle(c, std::move(*message));
            // A handler that refuses the client switches it to draining; the next pass reads and
            // discards through the draining branch.
            if (c.draining) {
                readAgain.push_back(c.id);
                return;
            }
            if (!c.channel->hasBufferedData()) {
                // Nothing decrypted is waiting: the socket is asked again only
                // when epoll says it has bytes, which saves a read that would
                // block on every message of an idle connection.
                return;
            }
        }
    } catch (const std::exception& error) {
        // The reader's texts: an invalid frame, or the client went away.
        const std::string text = error.what();
        // Errors whose text starts with "Invalid" also count as protocol errors; every other text
        // just closes.
        if (text.starts_with("Invalid")) {
            protocolError(c, text);
        } else {
            close(c, text);
        }
    }
}

void RelayServer::Impl::flush(Connection& c) {
    // The flag is cleared first so that a send after this flush lists the connection in dirty
    // again.
    c.flushPending = false;
    if (c.closing) {
        return;
    }
    try {
        c.writer.flush(*c.channel);
    } catch (const std::exception& error) {
        close(c, error.what());
        return;
    }
    // The backlog resets only when the writer is fully empty: if 70 KiB of answers were queued and
    // 10 KiB remain unsent, it still reads 70 KiB.
    if (c.writer.empty()) {
        c.answerBacklog = 0;
    }
    // The requeue restarts reading on the next pass instead of waiting for epoll, which was not
    // watching for input.
    if (c.backlogged && c.answerBacklog <= kAnswerQueueLimit) {
        c.backlogged = false;
        readAgain.push_back(c.id);
    }
    // Under queueLimit the slow-receiver clock stops, and the session's other side, if paused, is
    // resumed.
    if (c.writer.bytesQueued() < config.queueLimit) {
        c.overLimitSince.reset();
        if (c.session != 0) {
            // The other side may send again.
            const auto s = sessions.find(c.session);
            if (s != sessions.end()) {
                if (Connection* other =
                        find(s->second.host == c.id ? s->second.viewer : s->second.host)) {
                    resume(*other);
                }
            }
        }
    }
    updateInterest(c);
}

// EPOLLIN is withheld while paused or backlogged, and EPOLLOUT is requested while frames are
// queued or TLS needs to write; epoll_ctl runs only when the set changes.
void RelayServer::Impl::updateInterest(Connection& c) {
    std::uint32_t wanted = c.paused || c.backlogged ? 0u : static_cast<std::uint32_t>(EPOLLIN);
    if (!c.writer.empty() || c.channel->wantsWrite()) {
        wanted |= EPOLLOUT;
    }
    if (wanted != c.interest) {
        epoll_event e{};
        e.events = wanted;
        e.data.u64 = c.id;
        ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, c.channel->socket(), &e);
        c.interest = wanted;
    }
}

// Closing is deferred: the flag hides the connection from find, a second call does nothing, and
// teardown happens in finishClose at the end of the pass.
void RelayServer::Impl::close(Connection& c, std::string reason) {
    if (c.closing) {
        return;
    }
    c.closing = true;
    c.closeReason = std::move(reason);
    closed.push_back(c.id);
}

void RelayServer::Impl::finishClose(Connection& c) {
    // The id is copied because erasing the connection destroys `c`.
    const std::uint64_t id = c.id;
    std::string line = "relay: connection " + std::to_string(id) + " closed";
    if (!c.closeReason.empty()) {
        line += ": " + c.closeReason;
    }
    debugLog(line);
    if (c.session != 0) {
        // The departing connection's id goes to endSession along with the session.
        endSession(c.session, EndReason::PeerDisconnected, id);
    }
    if (c.device != 0) {
        const auto d = devices.find(c.device);
        // The device entry is removed only if it still points here, since a newer connection may
        // have taken the device number.
        if (d != devices.end() && d->second == id) {
            devices.erase(d);
        }
    }
    c.channel->shutdown();
    connections.erase(id);  // closes the socket, which leaves the epoll set
}

void RelayServer::Impl::protocolError(Connection& c, std::string reason) {
    ++counters.protocolErrors;
    close(c, std::move(reason));
}

// Sending only queues the frame; the write happens in flushDirty at the end of the pass, or in
// flush after a service.
void RelayServer::Impl::send(Connection& c, RelayMessage&& message, bool answer) {
    if (c.closing) {
        return;
    }
    const std::uint8_t type = message.type;
    // Type and size are read before the message is moved into the writer.
    const std::size_t size = message.frameSize();
    bool queued = false;
    try {
        queued = c.writer.queueMessage(std::move(message));
    } catch (const std::exception& error) {
        close(c, "cannot send " + std::string(messageName(type)) + ": " + error.what());
        return;
    }
    if (!queued) {
        // Only a client that stopped reading altogether gets here.
        close(c, "outbound queue full while sending " + std::string(messageName(type)));
        return;
    }
    // Only the relay's own answers count toward answerBacklog; forwarded frames are governed by
    // queueLimit and pause.
    if (answer) {
        c.answerBacklog += size;
    }
    // flushPending keeps a connection from being listed in dirty twice.
    if (!c.flushPending) {
        c.flushPending = true;
        dirty.push_back(c.id);
    }
}

void RelayServer::Impl::pause(Connection& c) {
    if (!c.paused) {
        c.paused = true;
        updateInterest(c);
    }
}

// The requeue reads input that TLS may already hold, which epoll would not report.
void RelayServer::Impl::resume(Connection& c) {
    if (c.paused) {
        c.paused = false;
        // Time spent held back is not silence.
        c.lastReceived = clock.now();
        updateInterest(c);
        readAgain.push_back(c.id);
    }
}

// ---- time ------------------------------------------------------------------

void RelayServer::Impl::housekeeping(TimePoint now) {
    // Listeners removed after descriptor exhaustion come back here, so accepting is retried at
    // most once per housekeeping.
    if (acceptPaused) {
        acceptPaused = false;
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            watch(listeners[i].socket.get(), kListenerTag + i, EPOLLIN);
        }
    }
    // Slow sessions are ended after the walk over connections, because endSession may change what
    // the walk is iterating.
    std::vector<std::uint64_t> slow;
    for (auto& [id, c] : connections) {
        if (c->closing) {
            continue;
        }
        const bool ready = c->stage == Stage::Viewer || c->stage == Stage::Host;
        // The deadline applies before the Viewer and Host stages and while draining; a draining
        // connection closes with the reason stored when it was refused.
        if ((!ready || c->draining) && now >= c->deadline) {
            if (c->stage == Stage::Handshake) {
                ++counters.handshakeFailures;
            }
            close(*c, c->draining ? c->closeReason : "handshake timed out");
            continue;
        }
        // A paused connection is exempt because the relay itself stopped reading it; resume
        // restarts its silence timer.
        if (c->stage != Stage::Handshake && !c->paused &&
            now - c->lastReceived >= config.silenceTimeout) {
            close(*c, "silent for " + std::to_string(config.silenceTimeout.count()) + " s");
            continue;
        }
        // A receiver over its limit for slowGrace (5 s by default) ends its session as too slow.
        if (c->overLimitSince && now - *c->overLimitSince >= config.slowGrace && c->session != 0) {
            slow.push_back(c->session);
        }
    }
    for (std::uint64_t s : slow) {
        endSession(s, EndReason::TooSlow);
    }
    std::vector<std::uint64_t> expired;
    for (const auto& [id, s] : sessions) {
        // Sessions never activated expire at their offer deadline.
        if (!s.active && now >= s.offerDeadline) {
            expired.push_back(id);
        }
    }
    for (std::uint64_t id : expired) {
        endSession(id, EndReason::Expired);
    }
    guesses.prune(now);
    // Erasing a metrics client closes its socket.
    std::erase_if(metricsClients, [&](const auto& e) { return now >= e.second.deadline; });
}

// ---- metrics -----------------------------------------------------------------

void RelayServer::Impl::acceptMetrics() {
    // Any accept error ends the batch; unlike client listeners, this one is never paused.
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        UniqueFd fd(::accept4(metricsListener->socket.get(), nullptr, nullptr,
                              SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            return;
        }
        // Over the cap, the socket is closed as soon as the iteration ends.
        if (metricsClients.size() >= kMaxMetricsClients) {
            continue;
        }
        // The tag is the top bit plus a counter, which keeps it apart from the wake, listener and
        // connection tags.
        const std::uint64_t tag = kMetricsBit | nextMetricsId++;
        try {
            watch(fd.get(), tag, EPOLLIN);
        } catch (const std::exception&) {
            continue;
        }
        metricsClients.emplace(tag,
                               MetricsClient{std::move(fd), {}, clock.now() + kMetricsDeadline});
    }
}

void RelayServer::Impl::serviceMetrics(std::uint64_t tag) {
    const auto it = metricsClients.find(tag);
    if (it == metricsClients.end()) {
        return;
    }
    MetricsClient& m = it->second;
    char buffer[1024];
    // One recv of at most 1024 bytes per event; the socket is level-triggered, so bytes left
    // unread come back on a later pass.
    const ssize_t n = ::recv(m.socket.get(), buffer, sizeof buffer, 0);
    if (n <= 0) {
        // A closed peer or a real error drops the client; EAGAIN only waits for more.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            metricsClients.erase(it);
        }
        return;
    }
    m.request.append(buffer, static_cast<std::size_t>(n));
    if (m.request.find("\r\n\r\n") == std::string::npos) {
        // No blank line yet and more than 4096 bytes received: the client is dropped without an
        // answer.
        if (m.request.size() > kMaxMetricsRequest) {
            metricsClients.erase(it);
        }
        return;
    }
    std::string response;
    // Only the request line prefix matters: "GET /metrics HTTP/1.1" is served, while "GET
    // /metrics?x HTTP/1.1" gets 404.
    if (m.request.starts_with("GET /metrics ") || m.request.starts_with("GET / ")) {
        const std::string body = renderMetrics(counters, gauges());
        response =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
        response = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    }
    // The answer is a few KiB and the socket is fresh: one send nearly always
    // takes it all; a scraper that cannot take it simply tries again.
    [[maybe_unused]] const ssize_t sent =
        ::send(m.socket.get(), response.data(), response.size(), MSG_NOSIGNAL);
    // One answer per connection, matching the Connection: close header.
    metricsClients.erase(it);
}

RelayGauges RelayServer::Impl::gauges() const {
    RelayGauges g;
    // The connection count includes those already closing in this pass.
    g.connections = connections.size();
    g.hosts = devices.size();
    for (const auto& [id, s] : sessions) {
        // Each session counts exactly once, as active or as offered.
        ++(s.active ? g.sessionsActive : g.sessionsOffered);
    }
    for (const auto& [id, c] : connections) {
        g.queuedBytes += c->writer.bytesQueued();
        // Held back means not read at the moment, whether paused or backlogged.
        g.heldBack += c->paused || c->backlogged ? 1 : 0;
    }
    return g;
}

// ---- RelayServer -------------------------------------------------------------

void tuneAllocator() noexcept {
    // Payloads up to the largest frame come from the heap, and a heap top
    // freed by a frame stays for the next one: no mmap, trim and page faults
    // per forwarded frame.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kFrameHeaderSize + kMaxPayloadSize) + 4096);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

RelayServer::RelayServer(ServerConfig config, const TlsServerContext& tls, MonotonicClock& clock)
    : impl_(std::make_unique<Impl>(std::move(config), tls, clock)) {
    // open throws if any socket cannot be made, so no half-opened server is returned.
    impl_->open();
}

RelayServer::~RelayServer() = default;

std::uint16_t RelayServer::port() const noexcept {
    // open either leaves at least one listener or throws; with both families the front one is
    // IPv6, and both share one port anyway.
    return impl_->listeners.front().port;
}

std::optional<std::uint16_t> RelayServer::metricsPort() const noexcept {
    if (!impl_->metricsListener) {
        return std::nullopt;
    }
    return impl_->metricsListener->port;
}

void RelayServer::run() {
    impl_->loop();
}

void RelayServer::requestStop() noexcept {
    // The release store pairs with the acquire load in the loop, and the wake makes epoll_wait
    // return so the flag is seen without waiting out the timeout; an atomic store and write() keep
    // this usable from a signal handler.
    impl_->stopRequested.store(true, std::memory_order_release);
    wake();
}

void RelayServer::wake() noexcept {
    const std::uint64_t one = 1;
    // Each write adds one to the eventfd counter; a failed write is ignored.
    [[maybe_unused]] const auto r = ::write(impl_->wakeFd.get(), &one, sizeof one);
}

}  // namespace tarvolin::remote::relay
