/*
 * Turns the relay's counters and gauges into the Prometheus text format, with one HELP line, one
 * TYPE line and one sample per metric, returned as a single string for the metrics endpoint.
 * Gauges come first, then counters. The sessions-ended counter is written by hand as one labelled
 * family, because add cannot attach labels.
 */
#include "relay_metrics.h"

namespace tarvolin::remote::relay {
namespace {

// Appends the three lines of one unlabelled metric; name, type and help are written as given, so
// help text must not contain a newline.
void add(std::string& out, const char* name, const char* type, const char* help,
         std::uint64_t value) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

}  // namespace

// Only reads its arguments; each call renders the full set anew.
std::string renderMetrics(const RelayCounters& c, const RelayGauges& g) {
    std::string out;
    // An estimate of the output size, so the string seldom has to grow while appending.
    out.reserve(4096);
    add(out, "tarvolin_relay_connections", "gauge", "Client connections open now.", g.connections);
    add(out, "tarvolin_relay_hosts_registered", "gauge", "Hosts registered now.", g.hosts);
    add(out, "tarvolin_relay_sessions_offered", "gauge", "Sessions waiting for approval now.",
        g.sessionsOffered);
    add(out, "tarvolin_relay_sessions_active", "gauge", "Active sessions now.", g.sessionsActive);
    add(out, "tarvolin_relay_queued_bytes", "gauge", "Bytes waiting in outbound queues now.",
        g.queuedBytes);
    add(out, "tarvolin_relay_connections_held_back", "gauge",
        "Connections not read for now: their session's other side, or they themselves, are "
        "behind.",
        g.heldBack);
    add(out, "tarvolin_relay_connections_accepted_total", "counter", "Connections accepted.",
        c.connectionsAccepted);
    add(out, "tarvolin_relay_connections_refused_total", "counter",
        "Connections refused because the connection limit was reached.", c.connectionsRefusedFull);
    add(out, "tarvolin_relay_handshake_failures_total", "counter",
        "TLS handshakes that failed or timed out.", c.handshakeFailures);
    add(out, "tarvolin_relay_protocol_errors_total", "counter",
        "Connections closed for an invalid frame or message.", c.protocolErrors);
    add(out, "tarvolin_relay_hosts_registered_total", "counter", "Device proofs accepted.",
        c.hostsRegistered);
    add(out, "tarvolin_relay_device_in_use_total", "counter",
        "Host connections refused because their device was connected elsewhere.", c.devicesInUse);
    add(out, "tarvolin_relay_viewers_ready_total", "counter", "Viewers accepted.", c.viewersReady);
    add(out, "tarvolin_relay_requests_failed_total", "counter", "Connect requests refused.",
        c.requestsFailed);
    add(out, "tarvolin_relay_codes_rotated_total", "counter",
        "Session codes replaced after repeated failed requests.", c.codesRotated);
    add(out, "tarvolin_relay_sessions_offered_total", "counter", "Sessions offered to a Host.",
        c.sessionsOffered);
    add(out, "tarvolin_relay_sessions_activated_total", "counter", "Sessions approved.",
        c.sessionsActivated);
    out.append("# HELP tarvolin_relay_sessions_ended_total Sessions ended, by reason.\n");
    out.append("# TYPE tarvolin_relay_sessions_ended_total counter\n");
    // Slot 0 is skipped, so reasons 1 to 6 of the seven-slot array each give one sample, for
    // example tarvolin_relay_sessions_ended_total{reason="3"} followed by its count.
    for (std::size_t reason = 1; reason < c.sessionsEnded.size(); ++reason) {
        out.append("tarvolin_relay_sessions_ended_total{reason=\"")
            .append(std::to_string(reason))
            .append("\"} ")
            .append(std::to_string(c.sessionsEnded[reason]))
            .append("\n");
    }
    add(out, "tarvolin_relay_messages_forwarded_total", "counter",
        "Session messages forwarded to the other party.", c.messagesForwarded);
    add(out, "tarvolin_relay_bytes_forwarded_total", "counter",
        "Bytes of forwarded session messages, headers included.", c.bytesForwarded);
    add(out, "tarvolin_relay_messages_dropped_total", "counter",
        "Session messages dropped because their session was gone or not the sender's.",
        c.messagesDropped);
    return out;
}

}  // namespace tarvolin::remote::relay
