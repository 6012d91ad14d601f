// The real relay server as a child process on loopback, for integration tests:
// started on a free port with the test CA's server certificate, stopped (or
// killed, to show a lost relay) by its own process id.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/tls_test_peer.h"

namespace tarvolin::remote::test {

class RelayProcess final {
  public:
    // Throws std::runtime_error when the relay does not report its port.
    RelayProcess(const std::filesystem::path& executable, const TestCertificates& certificates,
                 std::vector<std::string> extraArguments = {});
    std::uint16_t port() const noexcept { return port_; }
    // Ends the relay at once, as a crash or a lost network would.
    void kill();
    // The relay's diagnostic output so far.
    std::string log() const;

  private:
    TempDir folder_{"tarvolin-relay"};
    std::unique_ptr<ChildProcess> process_;
    UniqueFd output_;  // kept open so that later output never meets a closed pipe
    std::uint16_t port_ = 0;
};

}  // namespace tarvolin::remote::test
