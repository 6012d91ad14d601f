// A private X server for integration tests: Xvfb started with -displayfd (it
// picks a free display itself), -noreset and -nolisten tcp, with its own
// XDG_RUNTIME_DIR, and stopped by its own process id when the object goes away.
// It can be asked for a screen size and for logical monitors, made with
// `xrandr --setmonitor`, so that capture code sees several monitors.
//
// One owner thread. The server must outlive every connection made to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarvolin::remote::test {

struct LogicalMonitor {
    std::string name;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};

struct XvfbOptions {
    int width = 1280;
    int height = 800;
    int depth = 24;
    // When not empty, these replace the single monitor that covers the screen.
    std::vector<LogicalMonitor> monitors;
};

class XvfbServer final {
  public:
    // Throws std::runtime_error when the server does not come up.
    explicit XvfbServer(XvfbOptions options = {});
    ~XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // ":N"
    const std::string& display() const noexcept { return display_; }
    pid_t pid() const noexcept { return process_->pid(); }
    const XvfbOptions& options() const noexcept { return options_; }

    // DISPLAY and XDG_RUNTIME_DIR, for ChildOptions::environment.
    std::vector<std::string> environment() const;
    // Sets DISPLAY and XDG_RUNTIME_DIR in this process (for in-process toolkits).
    void exportToEnvironment() const;

    // Runs an X client (xrandr, xdotool …) against this server; its exit status.
    int run(std::vector<std::string> arguments) const;

  private:
    XvfbOptions options_;
    TempDir runtimeDir_{"tarvolin-xvfb"};
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
};

}  // namespace tarvolin::remote::test
