#include "app/settings.h"

#include <limits>
#include <optional>
#include <stdexcept>

#include "app/quality_profiles.h"
#include "base/utf.h"

namespace tarvolin::remote {
namespace {

constexpr const char* kMissingValue = "Missing command-line option value";
constexpr const char* kUnknownOption = "Unknown command-line option";
constexpr const char* kNotUtf8 = "Cannot convert option to UTF-8";
constexpr const char* kInvalidPort = "Invalid Relay port";
constexpr const char* kInvalidFileMib = "Invalid file transfer MiB limit";
constexpr const char* kInvalidFileEntries = "Invalid file transfer item limit";
constexpr const char* kInvalidHistoryDays = "Invalid Viewer history retention days";

// Option values are text on the wire and in the user interface, so every
// non-path value must be well-formed UTF-8.
const std::string& requireUtf8(const std::string& value) {
    if (!isValidUtf8(value)) {
        throw std::runtime_error(kNotUtf8);
    }
    return value;
}

// An unsigned decimal of the field's width: one or more ASCII digits and nothing
// else. Leading zeros are allowed; a value that does not fit is invalid.
template <typename T>
std::optional<T> parseDecimal(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr T max = std::numeric_limits<T>::max();
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const T digit = static_cast<T>(c - '0');
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

template <typename T>
T decimalInRange(const std::string& value, T low, T high, const char* error) {
    const std::optional<T> number = parseDecimal<T>(requireUtf8(value));
    if (!number || *number < low || *number > high) {
        throw std::runtime_error(error);
    }
    return *number;
}

// Made absolute against the current directory, without resolving links; a
// failure is the file-system library's own error.
std::filesystem::path absolutePath(const std::string& value) {
    return std::filesystem::absolute(std::filesystem::path(value));
}

}  // namespace

Settings parseCommandLine(const std::vector<std::string>& arguments) {
    Settings settings;
    std::size_t i = 0;
    while (i < arguments.size()) {
        const std::string& option = arguments[i];
        if (option == "--installed") {
            settings.installed = true;
            ++i;
            continue;
        }
        // The value check comes before the name check: an unknown last argument
        // reports a missing value.
        if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            throw std::runtime_error(kMissingValue);
        }
        const std::string& value = arguments[i + 1];
        if (option == "--relay") {
            settings.relayHost = requireUtf8(value);
        } else if (option == "--port") {
            settings.relayPort = decimalInRange<std::uint16_t>(value, 1, 65535, kInvalidPort);
        } else if (option == "--ca") {
            settings.caFile = requireUtf8(value);
        } else if (option == "--profiles") {
            readQualityProfiles(std::filesystem::path(value), settings);
        } else if (option == "--file-mib") {
            const auto mib = decimalInRange<std::uint64_t>(value, 1, 65536, kInvalidFileMib);
            settings.fileLimitBytes = mib * 1024 * 1024;
        } else if (option == "--file-entries") {
            settings.fileItemLimit =
                decimalInRange<std::uint32_t>(value, 1, 8192, kInvalidFileEntries);
        } else if (option == "--device-file") {
            settings.deviceFile = absolutePath(value);
        } else if (option == "--recovery-directory") {
            settings.recoveryDirectory = absolutePath(value);
        } else if (option == "--directory-file") {
            settings.directoryFile = absolutePath(value);
        } else if (option == "--history-days") {
            settings.historyDays =
                decimalInRange<std::uint32_t>(value, 0, 3650, kInvalidHistoryDays);
        } else {
            throw std::runtime_error(kUnknownOption);
        }
        i += 2;
    }
    return settings;
}

}  // namespace tarvolin::remote
