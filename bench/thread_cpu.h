// CPU time of one named thread of this process, for benchmarks that measure a
// background thread (a client loop, a relay's event loop) by its name.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace tarvolin::remote::bench {

// Seconds the thread named `name` spent on a CPU (schedstat, nanoseconds), or
// -1 when no thread has that name.
inline double threadCpuSeconds(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == name) {
            std::ifstream schedstat(task.path() / "schedstat");
            double nanoseconds = -1;
            schedstat >> nanoseconds;
            return nanoseconds / 1e9;
        }
    }
    return -1;
}

}  // namespace tarvolin::remote::bench
