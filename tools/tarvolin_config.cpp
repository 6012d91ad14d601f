// tarvolin-config: reads a command line exactly as the Host and the Viewer do at
// start-up and prints the configuration they would run with. Support desks use
// it to check a deployment's options and profiles file before rolling it out.
// Exit status 0 when the options are valid; 2, with the start-up error on
// standard error, when they are not (the programs would refuse to start).
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "base/debug_log.h"

namespace {

using tarvolin::remote::Settings;

std::string shownPath(const std::filesystem::path& path) {
    return path.empty() ? "(default location)" : path.string();
}

void print(const Settings& s) {
    std::cout << "relay           " << s.relayHost << ":" << s.relayPort << "\n"
              << "trust roots     " << (s.caFile.empty() ? "(system trust store)" : s.caFile)
              << "\n"
              << "installed       " << (s.installed ? "yes" : "no") << "\n";
    for (std::size_t i = 0; i < s.profiles.size(); ++i) {
        const auto& p = s.profiles[i];
        std::cout << "profile " << i << "       " << tarvolin::remote::kQualityProfileLabels[i]
                  << ": " << p.width << "x" << p.height << " " << unsigned{p.frameRate} << " fps "
                  << p.bitRate << " bit/s\n";
    }
    std::cout << "file limit      " << s.fileLimitBytes / (1024 * 1024) << " MiB, "
              << s.fileItemLimit << " items\n"
              << "history         " << s.historyDays << " days\n"
              << "directory file  " << shownPath(s.directoryFile) << "\n"
              << "device file     " << shownPath(s.deviceFile) << "\n"
              << "recovery folder " << shownPath(s.recoveryDirectory) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        print(tarvolin::remote::parseCommandLine(arguments));
        return 0;
    } catch (const std::exception& error) {
        tarvolin::remote::debugLog(error.what());
        return 2;
    }
}
