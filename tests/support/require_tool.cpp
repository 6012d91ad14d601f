/*
 * Finds an executable the way a shell resolves a command name, and reads the CI variable that
 * decides whether a missing tool skips or fails a test.
 */
#include "support/require_tool.h"

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace tarvolin::remote::test {

bool runningInCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<std::filesystem::path> findTool(std::string_view name) {
    // A name containing a slash is used as given, with no PATH search.
    if (name.find('/') != std::string_view::npos) {
        const std::filesystem::path path(name);
        return ::access(path.c_str(), X_OK) == 0 ? std::optional(path) : std::nullopt;
    }
    const char* env = std::getenv("PATH");
    std::string_view paths = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
    while (!paths.empty()) {
        const std::size_t colon = paths.find(':');
        const std::string_view folder = paths.substr(0, colon);
        paths = colon == std::string_view::npos ? std::string_view() : paths.substr(colon + 1);
        // Empty PATH entries are skipped, not taken as the current folder.
        if (folder.empty()) {
            continue;
        }
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        std::error_code error;
        // The error_code form turns an unreadable folder into a miss instead of a throw.
        if (std::filesystem::is_regular_file(candidate, error) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace tarvolin::remote::test
