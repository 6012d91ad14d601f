// Integration tests need outside programs (Xvfb, dbus-daemon, xrandr). Locally a
// test without its tool skips; in CI (CI=true) the same test fails, so that a
// missing install step can never pass as a green run.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace tarvolin::remote::test {

bool runningInCi();
// The tool's path found through PATH, if it is there and executable.
std::optional<std::filesystem::path> findTool(std::string_view name);

}  // namespace tarvolin::remote::test

// Use at the top of a test body or SetUp(): skips (or fails in CI) without `name`.
#define TARVOLIN_REQUIRE_TOOL(name)                                             \
    do {                                                                        \
        if (!::tarvolin::remote::test::findTool(name)) {                        \
            if (::tarvolin::remote::test::runningInCi()) {                      \
                FAIL() << (name) << " is required but not installed (CI=true)"; \
            }                                                                   \
            GTEST_SKIP() << (name) << " is not installed";                      \
        }                                                                       \
    } while (false)
