// The only part of a relay connection that other threads touch. The owner (the
// user-interface thread; for a Host also the media thread and the transfer
// worker) hands messages in with send() and takes received ones out with
// takeInbound(); the client loop thread moves them to and from the network and
// keeps a status snapshot here. Nothing is pushed to the owner: it polls.
//
// Shared between the owner and the loop (std::shared_ptr); one mutex guards
// everything but the abandoned flag. A closed mailbox never reopens: a new
// connection needs a new mailbox. abandon() is the owner's last act.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "relay/device_proof.h"
#include "relay/frame_writer.h"
#include "relay/messages.h"
#include "relay/relay_message.h"
#include "relay/tls_client.h"

namespace tarvolin::remote::session {

class ClientLoop;

struct ConnectionStatus {
    std::string error;  // empty unless the connection ended with an error
    bool connected = false;
    bool closed = false;
    bool namedRequest = false;
    std::uint64_t bytesReceived = 0;
    std::uint64_t bytesWritten = 0;
    std::size_t queuedBytes = 0;  // writer queue plus the outbound queue
    std::size_t peakQueuedBytes = 0;
    double roundTripMs = 0;
};

class ClientMailbox final {
public:
    static constexpr std::size_t kQueueMessages = 128;
    static constexpr std::size_t kQueueBytes = 3'145'728;

    // A Host's mailbox with its own new client loop. The loop lives until
    // abandon().
    static std::shared_ptr<ClientMailbox> createHost(
        const RelayEndpoint& relay, std::shared_ptr<const device::Identity> identity,
        MonotonicClock& clock = steadyClock());
    // A Viewer's mailbox, registered with the Viewer's shared loop.
    static std::shared_ptr<ClientMailbox> createViewer(ClientLoop& loop);

    // Only a Host may carry a device identity: throws std::invalid_argument
    // "Only the Host can register a device identity" otherwise.
    ClientMailbox(ClientRole role, std::shared_ptr<const device::Identity> identity);
    ~ClientMailbox();
    ClientMailbox(const ClientMailbox&) = delete;
    ClientMailbox& operator=(const ClientMailbox&) = delete;

    // False when closed, invalid or the outbound queue is full. A pointer move
    // right after another of the same session replaces it. Any thread.
    bool send(RelayMessage&& message);
    // Drops the waiting messages of a session (of one type, when given), here
    // and, at the loop's next poll, in the connection's writer. Any thread.
    void cancel(std::uint64_t sessionId, std::optional<std::uint8_t> type = std::nullopt);
    ConnectionStatus status() const;
    // Every received message, in arrival order.
    std::vector<RelayMessage> takeInbound();
    // The owner lets go: the loop closes the connection at its next pass; a
    // Host's own loop is stopped and joined here.
    void abandon();

    ClientRole role() const noexcept { return role_; }
    const std::shared_ptr<const device::Identity>& identity() const noexcept { return identity_; }
    bool abandoned() const noexcept { return abandoned_.load(std::memory_order_acquire); }

private:
    friend class ClientLoop;

    // Loop side, each under the mutex.
    void close(const std::string& error);
    void markConnected(bool namedRequest);
    // Applies the cancel list to `writer`, then moves messages into it while it
    // accepts them.
    void feedWriter(FrameWriter& writer);
    bool pushInbound(RelayMessage&& message);
    void setRoundTrip(double milliseconds);
    void updateStatistics(std::uint64_t received, std::uint64_t written, std::size_t writerBytes);

    struct CancelRequest {
        std::uint64_t sessionId;
        std::optional<std::uint8_t> type;
    };

    const ClientRole role_;
    const std::shared_ptr<const device::Identity> identity_;
    std::atomic<bool> abandoned_{false};

    mutable std::mutex mutex_;
    ConnectionStatus status_;
    std::size_t writerBytes_ = 0;
    std::deque<RelayMessage> outbound_;
    std::size_t outboundBytes_ = 0;
    std::vector<RelayMessage> inbound_;
    std::size_t inboundBytes_ = 0;
    std::vector<CancelRequest> cancels_;
    std::unique_ptr<ClientLoop> ownLoop_;  // a Host's loop
};

}  // namespace tarvolin::remote::session
