// The two questions an installed Host asks about itself: is this process the
// copy installed under the installation prefix, and in which state is its
// companion system service. Start-up refuses the installed mode for any other
// copy; the Host connects only while the service runs, polling its state once a
// second from the user-interface thread.
//
// Free functions that never throw; safe from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvolin::remote::device {

// Service states, with the text shown for each.
inline constexpr int kServiceStateUnreadable = 0;
inline constexpr int kServiceNotInstalled = 1;
inline constexpr int kServiceNotRunning = 2;
inline constexpr int kServiceRunning = 3;

inline constexpr std::string_view kHostServiceUnit = "TarvolinRemoteHost.service";
// How long one state query may hold up its caller.
inline constexpr std::chrono::milliseconds kServiceQueryTimeout{250};

// The state of the Host's service on the system bus.
int serviceState() noexcept;
// The same on the bus at `busAddress`, within `timeout`.
int serviceState(const std::string& busAddress,
                 std::chrono::milliseconds timeout = kServiceQueryTimeout) noexcept;

// The text for a state; any value outside 0..3 gets the text of 0.
std::string_view serviceStateText(int state) noexcept;

// The installation prefix chosen when the program was built (default /opt).
std::filesystem::path defaultInstallPrefix();
// prefix/Tarvolin.Remote.Host/Tarvolin.Remote.Host
std::filesystem::path installedHostPath(const std::filesystem::path& prefix);

// Whether the running executable, by its canonical path, is exactly the
// installed one under `prefix`. Paths are compared byte for byte; a copy with
// identical content elsewhere is not the installed copy.
bool isInstalledCopy(const std::filesystem::path& prefix) noexcept;
inline bool isInstalledCopy() noexcept {
    return isInstalledCopy(defaultInstallPrefix());
}

}  // namespace tarvolin::remote::device
