/*
 * Starts a child with fork and execve and tracks it until it is reaped. The constructor resolves
 * the program and builds every buffer before forking; the child maps /dev/null, the output file
 * and the handed descriptors onto their numbers and then execs. waitFor polls a pidfd when one was
 * opened, reap caches the decoded status, and stop, the destructor and runCommand all finish
 * through these two.
 */
#include "support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/require_tool.h"

extern char** environ;

namespace tarvolin::remote::test {
namespace {

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// An environment entry whose name (the text before its first '=') matches an override is dropped,
// and the overrides are appended afterwards in their own order: {PATH=/bin, HOME=/h} with
// {"HOME=/t"} gives {PATH=/bin, HOME=/t}.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view current(*entry);
        const std::string_view name = current.substr(0, current.find('='));
        bool replaced = false;
        for (const std::string& o : overrides) {
            if (std::string_view(o).substr(0, o.find('=')) == name) {
                replaced = true;
            }
        }
        if (!replaced) {
            result.emplace_back(current);
        }
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

// The pointers point into the strings' buffers, so `strings` must outlive the result and stay
// unchanged; the trailing null ends the list for execve.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// A normal exit gives its exit code, otherwise 128 plus the signal number: exit(3) gives 3,
// SIGKILL (9) gives 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

}  // namespace

std::pair<UniqueFd, UniqueFd> makePipe() {
    int fds[2];
    // Close-on-exec keeps both ends out of children; an end reaches a child only when it is listed
    // in ChildOptions::descriptors.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw systemError("pipe2");
    }
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ChildProcess::ChildProcess(ChildOptions options) {
    if (options.arguments.empty()) {
        throw std::runtime_error("ChildProcess needs a program");
    }
    const auto program = findTool(options.arguments.front());
    if (!program) {
        throw std::runtime_error(options.arguments.front() + " not found");
    }
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls are made.
    std::string path = program->string();
    std::vector<std::string> arguments = options.arguments;
    std::vector<std::string> environment = mergedEnvironment(options.environment);
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    UniqueFd output;
    if (options.outputFile) {
        output.reset(
            ::open(options.outputFile->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (!output) {
            throw systemError("open " + options.outputFile->string());
        }
    }
    const int outFd = output ? output.get() : devNull.get();
    // If the parent died before prctl took effect, getppid no longer matches this value and the
    // child exits instead of running on.
    const pid_t parent = ::getpid();
    std::vector<int> moved(options.descriptors.size(), -1);

    pid_ = ::fork();
    if (pid_ < 0) {
        throw systemError("fork");
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // Move the handed descriptors out of the way first, so that a source
        // that happens to equal another's target is not overwritten.
        for (std::size_t i = 0; i < moved.size(); ++i) {
            // The copies land at 100 or above with close-on-exec set, so they vanish at execve.
            // Handing {3→4, 4→3} works because both sources are copied before either dup2 runs.
            moved[i] = ::fcntl(options.descriptors[i].first, F_DUPFD_CLOEXEC, 100);
        }
        ::dup2(devNull.get(), STDIN_FILENO);
        ::dup2(outFd, STDOUT_FILENO);
        ::dup2(outFd, STDERR_FILENO);
        // dup2 clears close-on-exec on each target, so only the target numbers survive execve. The
        // signal mask that follows is emptied because the mask is inherited across execve, and a
        // SIGTERM blocked here would stay pending in the child.
        for (std::size_t i = 0; i < moved.size(); ++i) {
            ::dup2(moved[i], options.descriptors[i].second);
        }
        ::sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // This is opened after fork. The child stays a zombie until waitpid, so the pidfd refers to it
    // even if it has already exited.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

ChildProcess::~ChildProcess() {
    if (running()) {
        stop();
    }
}

// Once the status is known, it is cached and returned without another waitpid; pid_ <= 0 yields
// std::nullopt.
std::optional<int> ChildProcess::reap(bool block) {
    if (status_ || pid_ <= 0) {
        return status_;
    }
    int status = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid_) {
        status_ = decodeStatus(status);
    }
    return status_;
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    if (status_) {
        return status_;
    }
    if (pidfd_) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        // The pidfd becomes readable when the child ends, so the blocking reap returns at once. On
        // time-out or error, a non-blocking reap takes a last look.
        return ready > 0 ? reap(true) : reap(false);
    }
    // Without pidfd support, poll the process table.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
        ::usleep(5000);
    }
    return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) {
        return status_.value_or(-1);
    }
    ::kill(pid_, SIGTERM);
    if (const auto status = waitFor(grace)) {
        return *status;
    }
    ::kill(pid_, SIGKILL);
    return reap(true).value_or(-1);
}

int runCommand(ChildOptions options, std::chrono::milliseconds timeout) {
    const std::string name = options.arguments.empty() ? "" : options.arguments.front();
    ChildProcess child(std::move(options));
    if (const auto status = child.waitFor(timeout)) {
        return *status;
    }
    child.stop(std::chrono::milliseconds(0));
    throw std::runtime_error(name + " did not finish in time");
}

// Reads one byte per read, so nothing after the newline is consumed and the rest stays for the
// next call. The deadline is fixed up front, which bounds the total wait, and a partial line is
// dropped at end of file.
std::optional<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        if (c == '\n') {
            return line;
        }
        line.push_back(c);
    }
}

}  // namespace tarvolin::remote::test
