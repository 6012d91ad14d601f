/*
 * Parses and checks the relay's command line into RelayOptions before anything else starts.
 * parseRelayOptions walks the arguments once and matches each option against a fixed name table.
 * It takes each value inline after '=' or from the next argument, and converts it with number or
 * parseHostPort. Any bad, repeated or missing value throws OptionError; parseNumber is the one
 * digit parser both paths share.
 */
#include "relay_options.h"

#include <charconv>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tarvolin::remote::relay {
namespace {

// The ranges printed here are repeated by hand in parseRelayOptions and its constants, so a change
// to one must be made in the other.
constexpr std::string_view kUsage =
    "Usage: Tarvolin.Remote.Relay --cert CHAIN.pem --key KEY.pem [options]\n"
    "  --listen ADDRESS        IP address to listen on (default: every IPv4 and IPv6 address)\n"
    "  --port N                TCP port, 0..65535 (default 45443; 0 picks a free one)\n"
    "  --cert FILE             PEM certificate chain, server certificate first\n"
    "  --key FILE              PEM private key of the server certificate\n"
    "  --code-lifetime S       session code lifetime in seconds, 1..600 (default 300)\n"
    "  --offer-timeout S       seconds a Host has to answer a request, 1..3600 (default 60)\n"
    "  --slow-grace S          seconds a session's receiver may stay over its 8 MiB queue\n"
    "                          before the session ends as too slow, 1..60 (default 5)\n"
    "  --max-connections N     most client connections at once, 1..1000000 (default 10000)\n"
    "  --metrics HOST:PORT     serve Prometheus metrics over plain HTTP (use loopback)\n"
    "  --help                  print this text\n"
    "The listening port is printed on standard output as \"Listening on port N\".\n";

// An in6_addr is large enough for either family, so one scratch buffer serves both tries.
bool isIpLiteral(const std::string& text) {
    in6_addr scratch{};
    return ::inet_pton(AF_INET, text.c_str(), &scratch) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &scratch) == 1;
}

// At most ten digits keeps the value below 10^10, which fits the 64-bit accumulator, so from_chars
// cannot overflow and the range check is done in 64 bits. For example, "4294967296" passes the
// length test and is refused by max. Leading zeros are accepted: "007" gives 7.
std::optional<std::uint32_t> parseNumber(std::string_view text, std::uint32_t min,
                                         std::uint32_t max) {
    // Digits only: no sign, no spaces, no hexadecimal.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The error text names the option and its range but never the value given.
std::uint32_t number(std::string_view option, std::string_view value, std::uint32_t min,
                     std::uint32_t max) {
    const auto n = parseNumber(value, min, max);
    if (!n) {
        throw OptionError(std::string(option) + " must be a whole number from " +
                          std::to_string(min) + " to " + std::to_string(max));
    }
    return *n;
}

}  // namespace

std::string_view relayUsage() noexcept {
    return kUsage;
}

std::optional<ListenAddress> parseHostPort(std::string_view text) {
    std::string host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
        in6_addr scratch{};
        if (::inet_pton(AF_INET6, host.c_str(), &scratch) != 1) {
            return std::nullopt;
        }
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        in_addr scratch{};
        if (::inet_pton(AF_INET, host.c_str(), &scratch) != 1) {
            return std::nullopt;
        }
    }
    const auto p = parseNumber(port, 0, 65535);
    if (!p) {
        return std::nullopt;
    }
    return ListenAddress{std::move(host), static_cast<std::uint16_t>(*p)};
}

// seen is indexed like kNames, so adding an option means a new name, a larger seen array and a
// matching case in the switch.
RelayOptions parseRelayOptions(std::span<const std::string_view> arguments) {
    RelayOptions options;
    bool seen[9] = {};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view option = arguments[i];
        // --help may appear anywhere and takes no value; the remaining options are still checked.
        if (option == "--help" || option == "-h") {
            options.help = true;
            continue;
        }
        std::optional<std::string_view> inlineValue;
        // Only arguments starting with "--" are split at '='; "--port=" leaves an empty inline
        // value, refused below.
        if (const auto eq = option.find('='); option.starts_with("--") && eq != option.npos) {
            inlineValue = option.substr(eq + 1);
            option = option.substr(0, eq);
        }
        static constexpr std::string_view kNames[] = {"--listen",
                                                      "--port",
                                                      "--cert",
                                                      "--key",
                                                      "--code-lifetime",
                                                      "--offer-timeout",
                                                      "--max-connections",
                                                      "--metrics",
                                                      "--slow-grace"};
        std::size_t which = std::size(kNames);
        // Exact matches only; no abbreviations or prefixes are recognised.
        for (std::size_t n = 0; n < std::size(kNames); ++n) {
            if (option == kNames[n]) {
                which = n;
            }
        }
        // i + 1 counts from the first argument after the program name.
        if (which == std::size(kNames)) {
            // Never echo the argument itself: it may be anything, even a secret
            // pasted in the wrong place.
            throw OptionError("Unknown option at position " + std::to_string(i + 1) +
                              "; see --help");
        }
        const std::string name(option);
        if (seen[which]) {
            throw OptionError(name + " is given more than once");
        }
        seen[which] = true;
        std::string_view value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken as the value whatever it looks like, so "--cert --key"
            // makes "--key" the certificate path.
            value = arguments[++i];
        } else {
            throw OptionError(name + " needs a value");
        }
        if (value.empty()) {
            throw OptionError(name + " needs a value");
        }
        // Values may be handed on as C strings (listen goes through c_str), where a NUL would end
        // them early.
        if (value.find('\0') != std::string_view::npos) {
            throw OptionError(name + " contains a NUL character");
        }
        switch (which) {
            case 0:
                options.listen = std::string(value);
                if (!isIpLiteral(options.listen)) {
                    throw OptionError("--listen must be an IPv4 or IPv6 address");
                }
                break;
            case 1:
                // The 0..65535 range makes the cast to uint16_t lossless.
                options.port = static_cast<std::uint16_t>(number(name, value, 0, 65535));
                break;
            case 2:
                options.certificateChain = std::string(value);
                break;
            case 3:
                options.privateKey = std::string(value);
                break;
            case 4:
                options.codeLifetimeSeconds = number(name, value, 1, 600);
                break;
            case 5:
                options.offerTimeoutSeconds = number(name, value, 1, kMaxOfferTimeoutSeconds);
                break;
            case 6:
                options.maxConnections = number(name, value, 1, kMaxMaxConnections);
                break;
            case 7:
                options.metrics = parseHostPort(value);
                if (!options.metrics) {
                    throw OptionError(
                        "--metrics must be HOST:PORT with an IP address, for example "
                        "127.0.0.1:9464 or [::1]:9464");
                }
                break;
            case 8:
                options.slowGraceSeconds = number(name, value, 1, kMaxSlowGraceSeconds);
                break;
        }
    }
    // The required options are checked after the loop, so --help with nothing else still succeeds.
    if (!options.help) {
        if (options.certificateChain.empty()) {
            throw OptionError("--cert is required: the PEM certificate chain of the relay");
        }
        if (options.privateKey.empty()) {
            throw OptionError("--key is required: the PEM private key of the relay");
        }
    }
    return options;
}

}  // namespace tarvolin::remote::relay
