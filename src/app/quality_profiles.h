// The optional quality profiles file (--profiles): exactly three lines of
// "width height frameRate bitRate", in index order, then only white space.
// Called while Settings is being built, on the thread that builds it.
#pragma once

#include <filesystem>
#include <istream>

#include "app/settings.h"
#include "base/quality_profile.h"

namespace tarvolin::remote {

// Reads the file at `path` and, when all of it is valid, replaces the three
// profiles of `settings`. On any error `settings` is left as it was and a
// std::runtime_error carries one of the fixed texts.
void readQualityProfiles(const std::filesystem::path& path, Settings& settings);

// The same rules over an already open stream.
QualityProfiles parseQualityProfiles(std::istream& in);

}  // namespace tarvolin::remote
