// The background thread that owns relay connections: it connects, runs the TLS
// handshake, sends the first message, keeps the heartbeat, answers the Relay's
// device challenge, and moves messages between the network and each
// connection's ClientMailbox. A Viewer shares one loop among all its tabs; a
// Host builds one per connection (ClientMailbox::createHost).
//
// Each pass polls every connection once, bounded (24 messages read, 32 writes),
// then sleeps until 4 ms after the previous pass began. Protocol deadlines (4 s
// connect, 5 s handshake, 1.5 s heartbeat, 8 s silence) are read from the
// injected clock; the clock must outlive the loop. A failure ends only its own
// connection. The owner destroys the loop, which stops and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "relay/tls_client.h"

namespace tarvolin::remote::session {

class ClientMailbox;

class ClientLoop final {
public:
    static constexpr auto kPollPeriod = std::chrono::milliseconds(4);
    static constexpr auto kHandshakeDeadline = std::chrono::seconds(5);
    static constexpr auto kHeartbeatInterval = std::chrono::milliseconds(1500);
    static constexpr auto kSilenceLimit = std::chrono::seconds(8);
    static constexpr int kMessagesPerPoll = 24;
    static constexpr std::size_t kWriterBytes = 3'145'728;
    static constexpr std::size_t kWriterFrames = 128;

    explicit ClientLoop(RelayEndpoint relay, MonotonicClock& clock = steadyClock());
    ~ClientLoop();
    ClientLoop(const ClientLoop&) = delete;
    ClientLoop& operator=(const ClientLoop&) = delete;

    // The loop sets up the mailbox's connection at its next pass. Any thread.
    void registerMailbox(const std::shared_ptr<ClientMailbox>& mailbox);

private:
    struct Connection;
    struct ThreadState;

    void run(std::stop_token stop);
    void markReadable(ThreadState& state);
    void poll(Connection& connection, ThreadState& state);

    const RelayEndpoint relay_;
    MonotonicClock& clock_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::weak_ptr<ClientMailbox>> registered_;
    std::jthread thread_;  // last: starts after everything above exists
};

}  // namespace tarvolin::remote::session
