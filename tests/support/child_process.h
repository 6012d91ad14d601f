// A child process that a test starts and owns: stopped by its own process id
// (SIGTERM, then SIGKILL after a grace period) when the owner goes away, and
// killed by the kernel if the test process dies first. Used by the Xvfb and
// dbus-daemon helpers and by tests that run our own executables.
//
// Not thread-safe: one owner thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/unique_fd.h"

namespace tarvolin::remote::test {

struct ChildOptions {
    // argv[0] is looked up in PATH unless it contains a '/'.
    std::vector<std::string> arguments;
    // "NAME=value" entries added to (or replacing in) this process's environment.
    std::vector<std::string> environment;
    // Descriptors handed to the child: {descriptor here, number in the child}.
    std::vector<std::pair<int, int>> descriptors;
    // Standard output and error go to this file when set, else to /dev/null.
    std::optional<std::filesystem::path> outputFile;
};

class ChildProcess final {
  public:
    // Starts the child; throws std::runtime_error when it cannot be started.
    explicit ChildProcess(ChildOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    bool running() const noexcept { return pid_ > 0 && !status_; }

    // Waits up to `timeout` for the child to end; its exit code, or 128 + the
    // signal that ended it. std::nullopt when it is still running.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    // SIGTERM, up to `grace` to end, then SIGKILL; returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  private:
    std::optional<int> reap(bool block);

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<int> status_;
};

// Runs a command to its end and returns its exit status; throws when it does
// not end within `timeout` (the child is killed).
int runCommand(ChildOptions options, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Reads one line (without its newline) from `fd`, waiting at most `timeout`;
// std::nullopt on time-out or end of file before a newline.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout);

// A pipe whose ends are close-on-exec: {read end, write end}.
std::pair<UniqueFd, UniqueFd> makePipe();

}  // namespace tarvolin::remote::test
