// The user's base folders, as the XDG base directory rules define them: the
// variable when it holds an absolute path, otherwise the default below the home
// folder ($HOME, or the user database entry of the effective user).
//
// Free functions; they read the environment, so call them where nothing else
// changes it (start-up, the user-interface thread).
#pragma once

#include <filesystem>
#include <optional>

namespace tarvolin::remote {

// $XDG_CONFIG_HOME, else ~/.config. std::nullopt when no home folder is known.
std::optional<std::filesystem::path> userConfigHome();
// $XDG_DATA_HOME, else ~/.local/share. std::nullopt when no home folder is known.
std::optional<std::filesystem::path> userDataHome();

}  // namespace tarvolin::remote
