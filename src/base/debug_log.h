// Diagnostic output. Every line goes to standard error as one write, begins
// "Tarvolin.Remote: " and ends with a newline. There is no log file and no level.
// Safe to call from any thread; lines from different threads never interleave
// within a line.
#pragma once

#include <string_view>

namespace tarvolin::remote {

inline constexpr std::string_view kDebugPrefix = "Tarvolin.Remote: ";

// Writes "Tarvolin.Remote: " + text + "\n".
void debugLog(std::string_view text) noexcept;

// Writes a line that already begins with the prefix and ends with a newline.
void debugWrite(std::string_view line) noexcept;

}  // namespace tarvolin::remote
