// What the relay counts, and its rendering in the Prometheus text format for
// the optional plain-HTTP metrics endpoint. Nothing here ever holds a code, a
// key, a name or an address.
//
// Written and read on the server's event-loop thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tarvolin::remote::relay {

struct RelayCounters {
    std::uint64_t connectionsAccepted = 0;
    std::uint64_t connectionsRefusedFull = 0;
    std::uint64_t handshakeFailures = 0;
    std::uint64_t protocolErrors = 0;
    std::uint64_t hostsRegistered = 0;
    std::uint64_t devicesInUse = 0;
    std::uint64_t viewersReady = 0;
    std::uint64_t requestsFailed = 0;
    std::uint64_t codesRotated = 0;
    std::uint64_t sessionsOffered = 0;
    std::uint64_t sessionsActivated = 0;
    std::array<std::uint64_t, 7> sessionsEnded{};  // by EndReason 1..6
    std::uint64_t messagesForwarded = 0;
    std::uint64_t bytesForwarded = 0;
    std::uint64_t messagesDropped = 0;
};

struct RelayGauges {
    std::uint64_t connections = 0;
    std::uint64_t hosts = 0;
    std::uint64_t sessionsOffered = 0;
    std::uint64_t sessionsActive = 0;
    std::uint64_t queuedBytes = 0;
    std::uint64_t heldBack = 0;  // connections not read for now: a slow peer or unread answers
};

std::string renderMetrics(const RelayCounters& counters, const RelayGauges& gauges);

}  // namespace tarvolin::remote::relay
