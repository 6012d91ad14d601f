/*
 * Runs the relay connections on one background thread. Mailboxes registered from any thread wait
 * in a mutex-guarded list; each pass of run takes them over, opens a Connection for each, then
 * drives every connection once through poll. That covers TCP connect, TLS handshake, hello,
 * heartbeats, the device challenge, and moving frames to and from the mailbox. A one-shot
 * zero-timeout poll(2) in markReadable decides beforehand which sockets deserve a read. Any
 * exception ends just the connection that threw, closing its mailbox with the error text.
 */
#include "relay/client_loop.h"

#include <csignal>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <poll.h>
#include <pthread.h>

#include "relay/client_mailbox.h"
#include "relay/frame_reader.h"
#include "relay/frame_writer.h"
#include "relay/messages.h"

namespace tarvolin::remote::session {
namespace {

// Errors are thrown so that run can catch them per connection and pass their text to the mailbox's
// close.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

void ignoreBrokenPipes() {
    // A peer that goes away must end its connection with an error, not the
    // process with SIGPIPE.
    static std::once_flag once;
    // The process-wide signal setting is made once, however many loops are created.
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

struct ClientLoop::Connection {
    Connection(std::shared_ptr<ClientMailbox> m, TcpConnector c)
        : mailbox(std::move(m)), connector(std::move(c)) {}

    std::shared_ptr<ClientMailbox> mailbox;
    TcpConnector connector;
    std::unique_ptr<TlsChannel> channel;
    FrameReader reader;
    // Outbound data is capped at 3 MiB and 128 frames; a queue beyond that fails the connection.
    FrameWriter writer{kWriterBytes, kWriterFrames};
    // Set only once the TCP socket exists, so the 5 s handshake limit excludes connect time.
    MonotonicClock::TimePoint handshakeDeadline{};
    MonotonicClock::TimePoint lastReceived{};
    MonotonicClock::TimePoint nextHeartbeat{};
    MonotonicClock::TimePoint heartbeatSent{};
    // Counts heartbeats sent; the first one carries 1, because it is incremented before encoding.
    std::uint64_t heartbeatSequence = 0;
    bool helloSent = false;
    bool proofSent = false;
    // Set each pass: the socket has bytes to read (or its state changed).
    bool readable = true;
};

// What the thread sets up once and shares among its connections.
struct ClientLoop::ThreadState {
    // Resolved on first use and then reused; if resolving throws, it stays empty and the next new
    // connection tries again.
    std::optional<std::vector<SocketAddress>> addresses;
    std::unique_ptr<TlsClientContext> context;
    // A list lets run erase one connection while iterating without moving the others.
    std::list<Connection> connections;
    // Kept across passes to reuse its storage for the per-pass poll(2).
    std::vector<pollfd> pollSet;
};

ClientLoop::ClientLoop(RelayEndpoint relay, MonotonicClock& clock)
    : relay_(std::move(relay)), clock_(clock) {
    ignoreBrokenPipes();
    // The thread starts last in the constructor, after relay_ and clock_ are set.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

ClientLoop::~ClientLoop() {
    // Stop is requested before the notify, so a thread woken from wait sees the stop at once.
    thread_.request_stop();
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void ClientLoop::registerMailbox(const std::shared_ptr<ClientMailbox>& mailbox) {
    {
        std::lock_guard lock(mutex_);
        // Held as a weak_ptr, so a mailbox its owner drops before the next pass is simply skipped.
        registered_.push_back(mailbox);
    }
    wake_.notify_all();
}

void ClientLoop::run(std::stop_token stop) {
    // A name that shows in top, gdb and /proc.
    ::pthread_setname_np(::pthread_self(), "tarvolin-relay");
    ThreadState state;
    auto nextPass = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        // New registrations are swapped out under the lock, and connection setup (DNS, TLS
        // context) then runs without holding it.
        std::vector<std::weak_ptr<ClientMailbox>> fresh;
        {
            std::unique_lock lock(mutex_);
            if (state.connections.empty()) {
                // The thread blocks only when it has no connections; otherwise the timed wait at
                // the end of the pass is the only sleep.
                wake_.wait(lock, stop, [&] { return !registered_.empty(); });
            }
            fresh.swap(registered_);
        }
        if (stop.stop_requested()) {
            break;
        }
        for (const auto& weak : fresh) {
            const std::shared_ptr<ClientMailbox> mailbox = weak.lock();
            if (!mailbox || mailbox->abandoned()) {
                continue;
            }
            try {
                if (!state.addresses) {
                    state.addresses = resolveRelay(relay_.host, relay_.port);
                }
                if (!state.context) {
                    state.context = std::make_unique<TlsClientContext>(relay_.caFile);
                }
                state.connections.emplace_back(mailbox,
                                               TcpConnector(*state.addresses, clock_.now()));
            } catch (const std::exception& error) {
                // A resolve or TLS-context failure closes only this mailbox; others in the same
                // batch still get their turn.
                mailbox->close(error.what());
            }
        }
        markReadable(state);
        for (auto it = state.connections.begin(); it != state.connections.end();) {
            if (it->mailbox->abandoned()) {
                // An abandoned mailbox is closed with empty text, which sets it apart from a
                // failure.
                it->mailbox->close({});
                it = state.connections.erase(it);
                continue;
            }
            try {
                poll(*it, state);
                ++it;
            } catch (const std::exception& error) {
                it->mailbox->close(error.what());
                it = state.connections.erase(it);
            }
        }
        // Example: with nextPass at 0 and a 1 ms pass, the next pass starts at 4 ms; after a 10 ms
        // pass, 4 is already past, so the next starts at 14 ms rather than running late passes
        // back to back.
        if (!state.connections.empty()) {
            // Absolute deadlines keep the period at 4 ms however long a pass took.
            nextPass += kPollPeriod;
            const auto now = std::chrono::steady_clock::now();
            if (nextPass < now) {
                nextPass = now + kPollPeriod;
            }
            std::unique_lock lock(mutex_);
            // A new registration cuts the sleep short so its connection starts without waiting out
            // the period.
            wake_.wait_until(lock, stop, nextPass, [&] { return !registered_.empty(); });
        } else {
            // Reset while idle, so the first pass after a long wait is timed from now rather than
            // from a stale deadline.
            nextPass = std::chrono::steady_clock::now();
        }
    }
    // At shutdown every remaining mailbox is closed with empty text.
    for (Connection& connection : state.connections) {
        connection.mailbox->close({});
    }
    state.connections.clear();
}

void ClientLoop::markReadable(ThreadState& state) {
    // One poll(2) with a zero time-out for all established connections.
    state.pollSet.clear();
    for (const Connection& c : state.connections) {
        // Only connections past their hello are polled; earlier ones are always stepped anyway.
        if (c.channel && c.helloSent) {
            state.pollSet.push_back({c.channel->socket(), POLLIN, 0});
        }
    }
    const bool polled = !state.pollSet.empty() &&
                        ::poll(state.pollSet.data(), state.pollSet.size(), 0) >= 0;
    std::size_t i = 0;
    for (Connection& c : state.connections) {
        if (c.channel && c.helloSent) {
            // i follows pollSet because this loop visits connections in the same order, under the
            // same condition, as the one that filled it; any revents, including hang-up or error,
            // counts.
            c.readable = !polled || state.pollSet[i].revents != 0;
            ++i;
        } else {
            c.readable = true;
        }
    }
}

void ClientLoop::poll(Connection& c, ThreadState& state) {
    const MonotonicClock::TimePoint now = clock_.now();
    if (!c.channel) {
        // An empty descriptor means no socket yet; the connection is tried again on the next pass.
        UniqueFd socket = c.connector.step(now);
        if (!socket) {
            return;
        }
        c.channel = std::make_unique<TlsChannel>(std::move(socket), *state.context, relay_.host);
        c.handshakeDeadline = now + kHandshakeDeadline;
    }
    ClientMailbox& mailbox = *c.mailbox;
    if (!c.helloSent) {
        if (now >= c.handshakeDeadline) {
            fail("TLS handshake timed out");
        }
        // false means the handshake needs more I/O; the deadline above is checked again on the
        // next pass.
        if (!c.channel->handshakeStep()) {
            return;
        }
        // The same mode reached in the TLS handshake goes to the reader, the writer and the
        // mailbox, so all three agree.
        const bool named = c.channel->namedRequest();
        c.reader.setNamedRequest(named);
        c.writer.setNamedRequest(named);
        // A mailbox with a device identity introduces itself by its public key; otherwise it sends
        // its role.
        RelayMessage first = mailbox.identity()
                                 ? encode(DeviceHello{mailbox.identity()->publicKey()})
                                 : encode(Hello{mailbox.role()});
        if (!c.writer.queueMessage(std::move(first))) {
            fail("TLS writer could not queue hello");
        }
        c.helloSent = true;
        c.lastReceived = now;
        // The silence limit counts from the hello, and the first heartbeat goes out in this same
        // pass.
        c.nextHeartbeat = now;
        mailbox.markConnected(named);
    }
    // Any received message resets lastReceived, so 8 s with nothing from the relay ends the
    // connection.
    if (now - c.lastReceived >= kSilenceLimit) {
        fail("Relay heartbeat timed out");
    }
    if (now >= c.nextHeartbeat) {
        if (!c.writer.queueMessage(encode(Heartbeat{++c.heartbeatSequence}))) {
            fail("TLS writer heartbeat queue limit reached");
        }
        c.heartbeatSent = now;
        c.nextHeartbeat = now + kHeartbeatInterval;
    }
    // The mailbox queues its outbound messages after any heartbeat or hello, and the flush sends
    // what the channel accepts now.
    mailbox.feedWriter(c.writer);
    c.writer.flush(*c.channel);

    // An idle connection costs no read call: only a readable socket, or bytes
    // the TLS layer already holds, are worth one.
    for (int i = 0; i < kMessagesPerPoll && (c.readable || c.channel->hasBufferedData()); ++i) {
        std::optional<RelayMessage> message = c.reader.readMessage(*c.channel);
        if (!message) {
            break;
        }
        c.lastReceived = now;
        switch (message->messageType()) {
            case MessageType::DeviceChallenge: {
                // A challenge is valid only for a mailbox with an identity, and only once per
                // connection.
                if (!mailbox.identity() || c.proofSent) {
                    fail("Unexpected device challenge");
                }
                // The signature covers the challenge and a value exported from this TLS session,
                // tying the proof to this connection.
                const auto binding = c.channel->exportBinding();
                const auto signature =
                    mailbox.identity()->signChallenge(message->payload, binding);
                if (!c.writer.queueMessage(encode(DeviceProof{signature}))) {
                    fail("TLS writer could not queue device proof");
                }
                c.proofSent = true;
                break;
            }
            case MessageType::HeartbeatReply:
                // Only the reply to the latest heartbeat counts; both times are pass start times,
                // so the round trip is measured in whole passes.
                if (decodeAs<HeartbeatReply>(*message).sequence == c.heartbeatSequence) {
                    mailbox.setRoundTrip(
                        std::chrono::duration<double, std::milli>(c.lastReceived - c.heartbeatSent)
                            .count());
                }
                break;
            default:
                // A device mailbox must have sent its proof before the relay may report the host
                // registered.
                if (message->is(MessageType::HostRegistered) && mailbox.identity() &&
                    !c.proofSent) {
                    fail("Relay omitted the device proof exchange");
                }
                if (!mailbox.pushInbound(std::move(*message))) {
                    fail("Inbound application queue limit reached");
                }
                break;
        }
    }
    // The counters are copied to the mailbox at the end of every pass that reaches this point.
    mailbox.updateStatistics(c.reader.bytesReceived(), c.writer.bytesWritten(),
                             c.writer.bytesQueued());
}

}  // namespace tarvolin::remote::session
