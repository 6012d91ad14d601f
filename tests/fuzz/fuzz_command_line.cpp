// Feeds arbitrary argument lists to the command-line parser. The input is split
// at NUL bytes into arguments. Path options resolve against the current
// directory, and --profiles reads a file, so only errors of the documented kind
// may escape.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty()) {
        arguments.push_back(current);
    }
    // --profiles would read whatever file the input names; a fuzz run must not
    // wander the file system, so that option's value is pinned to a missing file.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] == "--profiles") {
            arguments[i + 1] = "/nonexistent/tarvolin-fuzz-profiles";
        }
    }
    try {
        const tarvolin::remote::Settings settings = tarvolin::remote::parseCommandLine(arguments);
        if (settings.relayPort == 0 || settings.fileItemLimit == 0 ||
            settings.fileLimitBytes == 0 || settings.historyDays > 3650) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
