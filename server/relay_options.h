// The relay server's command line. Every option is checked here, before any
// socket or file is touched, so that a mistyped option ends the process with a
// clear English text (exit code 2) instead of a half-started server.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvolin::remote::relay {

inline constexpr std::uint16_t kDefaultPort = 45443;
inline constexpr std::uint32_t kDefaultCodeLifetimeSeconds = 300;
inline constexpr std::uint32_t kDefaultOfferTimeoutSeconds = 60;
inline constexpr std::uint32_t kMaxOfferTimeoutSeconds = 3600;
inline constexpr std::uint32_t kDefaultSlowGraceSeconds = 5;
inline constexpr std::uint32_t kMaxSlowGraceSeconds = 60;
inline constexpr std::uint32_t kDefaultMaxConnections = 10'000;
inline constexpr std::uint32_t kMaxMaxConnections = 1'000'000;

// An IP literal and a port, as given to --metrics.
struct ListenAddress {
    std::string host;  // an IPv4 or IPv6 literal, without brackets
    std::uint16_t port = 0;
};

struct RelayOptions {
    // Empty: every IPv4 and IPv6 address. Otherwise one IP literal.
    std::string listen;
    std::uint16_t port = kDefaultPort;  // 0: the system picks one
    std::string certificateChain;       // PEM: the server certificate, then its intermediates
    std::string privateKey;             // PEM
    std::uint32_t codeLifetimeSeconds = kDefaultCodeLifetimeSeconds;
    std::uint32_t offerTimeoutSeconds = kDefaultOfferTimeoutSeconds;
    // How long a session's receiving side may stay above its queue limit.
    std::uint32_t slowGraceSeconds = kDefaultSlowGraceSeconds;
    std::uint32_t maxConnections = kDefaultMaxConnections;
    std::optional<ListenAddress> metrics;
    bool help = false;
};

// A command line that cannot be used; what() is the text shown to the user.
class OptionError final : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name. Options take their value as the
// next argument or after '=' ("--port 45443", "--port=45443"). Throws
// OptionError naming the option and what is wrong with it. --cert and --key are
// required unless --help is given.
RelayOptions parseRelayOptions(std::span<const std::string_view> arguments);

// The usage text printed by --help.
std::string_view relayUsage() noexcept;

// "host:port" with an IPv4 literal or "[v6]:port"; the port may be 0.
std::optional<ListenAddress> parseHostPort(std::string_view text);

}  // namespace tarvolin::remote::relay
