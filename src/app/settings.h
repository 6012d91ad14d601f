// The start-up configuration of one process, built once from the command line
// and then copied by value into every object that needs it. Nothing changes it
// after start-up and it is never written to disk. Plain value; built on the
// user-interface thread before any window exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/quality_profile.h"

namespace tarvolin::remote {

// The Relay service the programs use unless --relay names another.
inline constexpr std::string_view kDefaultRelayHost = "relay.tarvolin.com";
inline constexpr std::uint16_t kDefaultRelayPort = 45443;

struct Settings {
    std::string relayHost{kDefaultRelayHost};  // UTF-8
    std::uint16_t relayPort = kDefaultRelayPort;
    std::string caFile;  // UTF-8 path; empty: the system trust store
    bool installed = false;
    QualityProfiles profiles = kDefaultQualityProfiles;
    std::uint64_t fileLimitBytes = 8192ull * 1024 * 1024;
    std::uint32_t fileItemLimit = 1024;
    // Absolute paths; empty means the owner's default location.
    std::filesystem::path directoryFile;
    std::filesystem::path deviceFile;
    std::filesystem::path recoveryDirectory;
    std::uint32_t historyDays = 90;

    friend bool operator==(const Settings&, const Settings&) = default;
};

// Builds Settings from the process arguments, program name excluded. Arguments
// are the bytes the process received. Throws std::runtime_error with a fixed
// English text at the first invalid option (for path options, the file-system
// library's error); nothing partial is returned.
Settings parseCommandLine(const std::vector<std::string>& arguments);

}  // namespace tarvolin::remote
