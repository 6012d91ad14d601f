// Feeds arbitrary argument lists to the relay server's command-line parser. The
// input is split at NUL bytes into arguments. Only OptionError may escape, and
// whatever is accepted must be within the documented limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvolin::remote::relay;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> arguments;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\0') {
            if (i > start || i < text.size()) {
                arguments.push_back(std::string_view(text).substr(start, i - start));
            }
            start = i + 1;
        }
    }
    try {
        const RelayOptions o = parseRelayOptions(arguments);
        if (!o.help && (o.certificateChain.empty() || o.privateKey.empty())) {
            __builtin_trap();
        }
        if (o.codeLifetimeSeconds < 1 || o.codeLifetimeSeconds > 600 || o.offerTimeoutSeconds < 1 ||
            o.offerTimeoutSeconds > kMaxOfferTimeoutSeconds || o.maxConnections < 1 ||
            o.maxConnections > kMaxMaxConnections) {
            __builtin_trap();
        }
        if (o.metrics && o.metrics->host.empty()) {
            __builtin_trap();
        }
    } catch (const OptionError&) {
    }
    // The metrics address parser on its own, with the whole input.
    if (const auto address = parseHostPort(text); address && address->host.empty()) {
        __builtin_trap();
    }
    return 0;
}
