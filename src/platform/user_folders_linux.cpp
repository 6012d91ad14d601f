/*
 * Finds the user's config and data folders by the XDG rules. Each public function names its
 * variable and its default below home; the shared helper takes the variable when it holds an
 * absolute path and otherwise falls back to the home folder, found first from HOME and then from
 * the password database.
 */
#include <cstdlib>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "platform/user_folders.h"

namespace tarvolin::remote {
namespace {

std::optional<std::filesystem::path> homeFolder() {
    // A relative or empty HOME is ignored and the password database is asked instead.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home);
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    // The lookup gets a fixed 16384-byte buffer; a failed lookup or a non-absolute home folder
    // yields no home folder at all.
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> baseFolder(const char* variable,
                                                const std::filesystem::path& belowHome) {
    // Relative values are ignored, as the rules say.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    // With XDG_CONFIG_HOME unset or set to "cfg" and HOME=/home/a, userConfigHome gives
    // /home/a/.config.
    if (auto home = homeFolder()) {
        return *home / belowHome;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> userConfigHome() {
    return baseFolder("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> userDataHome() {
    return baseFolder("XDG_DATA_HOME", ".local/share");
}

}  // namespace tarvolin::remote
