// The relay server's command line: what each option accepts, and the text a
// mistyped one gets.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "relay_options.h"

namespace tarvolin::remote::relay {
namespace {

// The arguments are taken by value so that a test can pass a braced list of string literals. The
// views point into the literals, which outlive the call.
RelayOptions parse(std::vector<std::string_view> arguments) {
    return parseRelayOptions(arguments);
}

// Returns the what() text of an OptionError. Any other exception type is not caught here and fails
// the test by itself.
std::string errorOf(std::vector<std::string_view> arguments) {
    try {
        parseRelayOptions(arguments);
    } catch (const OptionError& error) {
        return error.what();
    }
    // This sentinel matches no expected message, so a bad input that the parser accepts shows up
    // as a readable mismatch.
    return "(accepted)";
}

TEST(RelayOptions, DefaultsNeedOnlyCertificateAndKey) {
    // Uses both spellings, a separate value and `--key=value`, so the test also checks that each
    // form is read.
    const RelayOptions o = parse({"--cert", "chain.pem", "--key=key.pem"});
    EXPECT_EQ(o.listen, "");
    EXPECT_EQ(o.port, 45443);
    EXPECT_EQ(o.certificateChain, "chain.pem");
    EXPECT_EQ(o.privateKey, "key.pem");
    EXPECT_EQ(o.codeLifetimeSeconds, 300u);
    EXPECT_EQ(o.offerTimeoutSeconds, 60u);
    EXPECT_EQ(o.maxConnections, 10'000u);
    EXPECT_EQ(o.slowGraceSeconds, 5u);
    // metrics is an optional value: it is empty here and dereferenced with -> in the next test.
    EXPECT_FALSE(o.metrics);
    EXPECT_FALSE(o.help);
}

// Every numeric option is set at one end of its range: port 0 here and 65535 below, code lifetime
// 600, offer timeout 1, max connections 1, slow grace 60.
TEST(RelayOptions, AcceptsEveryOptionAtItsLimits) {
    const RelayOptions o =
        parse({"--listen", "::1", "--port", "0", "--cert", "c", "--key", "k", "--code-lifetime",
               "600", "--offer-timeout=1", "--max-connections", "1", "--metrics", "[::1]:9464",
               "--slow-grace", "60"});
    EXPECT_EQ(o.listen, "::1");
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.codeLifetimeSeconds, 600u);
    EXPECT_EQ(o.offerTimeoutSeconds, 1u);
    EXPECT_EQ(o.maxConnections, 1u);
    EXPECT_EQ(o.slowGraceSeconds, 60u);
    ASSERT_TRUE(o.metrics);
    // The brackets are stripped from an IPv6 host: "[::1]:9464" becomes host "::1" and port 9464.
    EXPECT_EQ(o.metrics->host, "::1");
    EXPECT_EQ(o.metrics->port, 9464);
    // A second parse covers the upper port bound and the IPv4 forms of --listen and --metrics,
    // including metrics port 0.
    EXPECT_EQ(parse({"--cert", "c", "--key", "k", "--port", "65535", "--listen", "127.0.0.1",
                     "--metrics", "127.0.0.1:0"})
                  .port,
              65535);
    // --help alone is accepted, although without it a missing --cert is refused.
    EXPECT_TRUE(parse({"--help"}).help);
}

TEST(RelayOptions, RefusesBadValuesWithAClearText) {
    struct Case {
        std::vector<std::string_view> arguments;
        std::string error;
    };
    // Out-of-range values and malformed ones share one message. 601, 0, -5 and "1e2" all give the
    // lifetime text.
    const std::string lifetime = "--code-lifetime must be a whole number from 1 to 600";
    const std::string port = "--port must be a whole number from 0 to 65535";
    const std::string metrics =
        "--metrics must be HOST:PORT with an IP address, for example 127.0.0.1:9464 or "
        "[::1]:9464";
    // The rows pin down several rules. The port takes no sign, no leading space and no 20-digit
    // overflow. An unbracketed IPv6 metrics address is refused. A trailing --port and an empty
    // --port= both need a value. Positions are one-based: the fifth argument reports position 5. A
    // bare number is not read as a port.
    const Case cases[] = {
        {{"--key", "k"}, "--cert is required: the PEM certificate chain of the relay"},
        {{"--cert", "c"}, "--key is required: the PEM private key of the relay"},
        {{"--cert", "c", "--key", "k", "--code-lifetime", "601"}, lifetime},
        {{"--cert", "c", "--key", "k", "--code-lifetime", "0"}, lifetime},
        {{"--cert", "c", "--key", "k", "--code-lifetime", "-5"}, lifetime},
        {{"--cert", "c", "--key", "k", "--code-lifetime", "1e2"}, lifetime},
        {{"--cert", "c", "--key", "k", "--port", "65536"}, port},
        {{"--cert", "c", "--key", "k", "--port", "+1"}, port},
        {{"--cert", "c", "--key", "k", "--port", " 1"}, port},
        {{"--cert", "c", "--key", "k", "--port", "99999999999999999999"}, port},
        {{"--cert", "c", "--key", "k", "--offer-timeout", "3601"},
         "--offer-timeout must be a whole number from 1 to 3600"},
        {{"--cert", "c", "--key", "k", "--slow-grace", "61"},
         "--slow-grace must be a whole number from 1 to 60"},
        {{"--cert", "c", "--key", "k", "--max-connections", "0"},
         "--max-connections must be a whole number from 1 to 1000000"},
        {{"--cert", "c", "--key", "k", "--listen", "localhost"},
         "--listen must be an IPv4 or IPv6 address"},
        {{"--cert", "c", "--key", "k", "--metrics", "localhost:9464"}, metrics},
        {{"--cert", "c", "--key", "k", "--metrics", "::1:9464"}, metrics},
        {{"--cert", "c", "--key", "k", "--metrics", "[::1]"}, metrics},
        {{"--cert", "c", "--key", "k", "--metrics", "127.0.0.1:"}, metrics},
        {{"--cert", "c", "--key", "k", "--port"}, "--port needs a value"},
        {{"--cert", "c", "--key", "k", "--port="}, "--port needs a value"},
        {{"--cert", "c", "--cert", "d", "--key", "k"}, "--cert is given more than once"},
        {{"--cert", "c", "--key", "k", "--secret-thing"},
         "Unknown option at position 5; see --help"},
        {{"--cert", "c", "--key", "k", "45443"}, "Unknown option at position 5; see --help"},
    };
    for (const Case& c : cases) {
        // Prints the argument list, so a failing row can be identified among the cases.
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        EXPECT_EQ(errorOf(c.arguments), c.error);
    }
}

}  // namespace
}  // namespace tarvolin::remote::relay
