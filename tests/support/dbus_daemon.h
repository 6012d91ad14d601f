// A private message bus for tests: dbus-daemon with its own configuration and
// socket in a temporary folder, allowing any name to be owned, so that a test can
// put a fake org.freedesktop.login1 or org.freedesktop.systemd1 on it and point
// the code under test at address(). Stopped by its own process id.
//
// One owner thread. The daemon must outlive every connection made to it.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarvolin::remote::test {

class DbusDaemon final {
  public:
    // Throws std::runtime_error when the daemon does not come up.
    DbusDaemon();
    ~DbusDaemon() = default;
    DbusDaemon(const DbusDaemon&) = delete;
    DbusDaemon& operator=(const DbusDaemon&) = delete;

    // The bus address, as for DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const noexcept { return address_; }
    pid_t pid() const noexcept { return process_->pid(); }

  private:
    TempDir folder_{"tarvolin-dbus"};
    std::unique_ptr<ChildProcess> process_;
    std::string address_;
};

}  // namespace tarvolin::remote::test
