/*
 * Connects the threads that own a relay connection with its client loop. send() and cancel() fill
 * an outbound queue and a cancel list under one mutex, and the loop drains both into the
 * connection's FrameWriter through feedWriter(). Received messages travel the other way, through
 * pushInbound() and then takeInbound(). Each direction is capped at 128 messages and kQueueBytes
 * of frame bytes. close() empties everything and leaves the mailbox refusing sends.
 */
#include "relay/client_mailbox.h"

#include <algorithm>
#include <stdexcept>

#include "relay/client_loop.h"
#include "relay/framing.h"

namespace tarvolin::remote::session {
namespace {

// An InputEvent or PointerEvent that only moves the pointer.
bool isPointerMove(const RelayMessage& m) {
    // Only fixed-size moves qualify: a 7-byte InputEvent whose byte 0 is zero, or an 11-byte
    // PointerEvent whose byte 4 is zero.
    if (m.is(MessageType::InputEvent)) {
        return m.payload.size() == 7 && m.payload[0] == 0;
    }
    if (m.is(MessageType::PointerEvent)) {
        return m.payload.size() == 11 && m.payload[4] == 0;
    }
    return false;
}

}  // namespace

std::shared_ptr<ClientMailbox> ClientMailbox::createHost(
    const RelayEndpoint& relay, std::shared_ptr<const device::Identity> identity,
    MonotonicClock& clock) {
    auto mailbox = std::make_shared<ClientMailbox>(ClientRole::Host, std::move(identity));
    mailbox->ownLoop_ = std::make_unique<ClientLoop>(relay, clock);
    mailbox->ownLoop_->registerMailbox(mailbox);
    return mailbox;
}

std::shared_ptr<ClientMailbox> ClientMailbox::createViewer(ClientLoop& loop) {
    auto mailbox = std::make_shared<ClientMailbox>(ClientRole::Viewer, nullptr);
    loop.registerMailbox(mailbox);
    return mailbox;
}

ClientMailbox::ClientMailbox(ClientRole role, std::shared_ptr<const device::Identity> identity)
    : role_(role), identity_(std::move(identity)) {
    if (identity_ && role_ != ClientRole::Host) {
        throw std::invalid_argument("Only the Host can register a device identity");
    }
}

ClientMailbox::~ClientMailbox() = default;

bool ClientMailbox::send(RelayMessage&& message) {
    std::lock_guard lock(mutex_);
    if (status_.closed || !isValid(message)) {
        return false;
    }
    // Merging compares only the back of the queue. Both payloads have the same fixed length, so
    // outboundBytes_ needs no change, and a merge succeeds even when the queue is at its limits.
    if (isPointerMove(message) && !outbound_.empty()) {
        RelayMessage& last = outbound_.back();
        if (last.type == message.type && last.sessionId == message.sessionId &&
            isPointerMove(last)) {
            last.payload = std::move(message.payload);
            return true;
        }
    }
    // Example: with 3,000,000 bytes queued, a 200,000-byte frame is refused, since 3,200,000
    // exceeds kQueueBytes (3,145,728); the caller keeps its message.
    const std::size_t size = message.frameSize();
    if (outbound_.size() >= kQueueMessages || outboundBytes_ + size > kQueueBytes) {
        return false;
    }
    outbound_.push_back(std::move(message));
    outboundBytes_ += size;
    status_.peakQueuedBytes = std::max(status_.peakQueuedBytes, outboundBytes_);
    return true;
}

void ClientMailbox::cancel(std::uint64_t sessionId, std::optional<std::uint8_t> type) {
    std::lock_guard lock(mutex_);
    std::erase_if(outbound_, [&](const RelayMessage& m) {
        const bool drop = m.sessionId == sessionId && (!type || m.type == *type);
        if (drop) {
            outboundBytes_ -= m.frameSize();
        }
        return drop;
    });
    // A request already covered by one for the same session, untyped or of the same type, is not
    // added again, so repeated cancels between polls do not grow the list.
    const bool covered = std::any_of(cancels_.begin(), cancels_.end(), [&](const CancelRequest& c) {
        return c.sessionId == sessionId && (!c.type || c.type == type);
    });
    if (!covered) {
        cancels_.push_back({sessionId, type});
    }
}

ConnectionStatus ClientMailbox::status() const {
    std::lock_guard lock(mutex_);
    ConnectionStatus s = status_;
    s.queuedBytes = writerBytes_ + outboundBytes_;
    return s;
}

std::vector<RelayMessage> ClientMailbox::takeInbound() {
    std::lock_guard lock(mutex_);
    // Resetting the byte count is what frees room for pushInbound(); an empty inbox yields an
    // empty vector.
    inboundBytes_ = 0;
    return std::exchange(inbound_, {});
}

void ClientMailbox::abandon() {
    abandoned_.store(true, std::memory_order_release);
    std::unique_ptr<ClientLoop> loop;
    {
        std::lock_guard lock(mutex_);
        // A Viewer's mailbox has no loop of its own, so for a Viewer the reset below does nothing.
        loop = std::move(ownLoop_);
    }
    // Destroying a Host's own loop stops and joins its thread, which closes the
    // connection; the lock is not held meanwhile, as the loop takes it.
    loop.reset();
}

void ClientMailbox::close(const std::string& error) {
    std::lock_guard lock(mutex_);
    status_.error = error;
    status_.connected = false;
    status_.namedRequest = false;
    status_.closed = true;
    outbound_.clear();
    inbound_.clear();
    cancels_.clear();
    outboundBytes_ = 0;
    inboundBytes_ = 0;
    writerBytes_ = 0;
}

void ClientMailbox::markConnected(bool namedRequest) {
    std::lock_guard lock(mutex_);
    status_.connected = true;
    status_.namedRequest = namedRequest;
}

void ClientMailbox::feedWriter(FrameWriter& writer) {
    std::lock_guard lock(mutex_);
    // Cancels reach the writer before any new message moves in, so a message sent after cancel()
    // survives; the reverse order would drop it along with the stale frames.
    for (const CancelRequest& c : cancels_) {
        writer.cancel(c.sessionId, c.type);
    }
    cancels_.clear();
    while (!outbound_.empty()) {
        // The size is read before the move. A refusing writer leaves the message untouched, so it
        // stays at the front for the next poll.
        const std::size_t size = outbound_.front().frameSize();
        if (!writer.queueMessage(std::move(outbound_.front()))) {
            break;
        }
        outbound_.pop_front();
        outboundBytes_ -= size;
    }
}

bool ClientMailbox::pushInbound(RelayMessage&& message) {
    std::lock_guard lock(mutex_);
    const std::size_t size = message.frameSize();
    if (inbound_.size() >= kQueueMessages || inboundBytes_ + size > kQueueBytes) {
        return false;
    }
    inbound_.push_back(std::move(message));
    inboundBytes_ += size;
    return true;
}

void ClientMailbox::setRoundTrip(double milliseconds) {
    std::lock_guard lock(mutex_);
    status_.roundTripMs = milliseconds;
}

void ClientMailbox::updateStatistics(std::uint64_t received, std::uint64_t written,
                                     std::size_t writerBytes) {
    std::lock_guard lock(mutex_);
    status_.bytesReceived = received;
    status_.bytesWritten = written;
    writerBytes_ = writerBytes;
    status_.peakQueuedBytes = std::max(status_.peakQueuedBytes, writerBytes + outboundBytes_);
}

}  // namespace tarvolin::remote::session
