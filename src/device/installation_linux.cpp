/*
 * Maps the systemd unit state of the Host's service to the numeric service states and their texts,
 * and decides whether the running executable is the installed copy. The installation prefix is
 * fixed at build time by TARVOLIN_INSTALL_PREFIX, and the build stops without it. The state and
 * installed-copy queries catch every exception and return the unreadable state or false instead.
 */
#include <system_error>

#include "device/installation.h"
#include "platform/systemd_unit.h"

#ifndef TARVOLIN_INSTALL_PREFIX
#error "TARVOLIN_INSTALL_PREFIX must name the installation prefix"
#endif

namespace tarvolin::remote::device {

int serviceState() noexcept {
    try {
        // Any exception while finding the system bus address is reported as an unreadable state.
        return serviceState(systemBusAddress());
    } catch (...) {
        return kServiceStateUnreadable;
    }
}

int serviceState(const std::string& busAddress, std::chrono::milliseconds timeout) noexcept {
    switch (querySystemdUnit(busAddress, kHostServiceUnit, timeout)) {
        case SystemdUnitState::NotFound:
            return kServiceNotInstalled;
        case SystemdUnitState::Inactive:
            return kServiceNotRunning;
        case SystemdUnitState::Active:
            return kServiceRunning;
        case SystemdUnitState::Unreadable:
            // Unreadable, and any value outside the enumeration, end at the unreadable state
            // below.
            break;
    }
    return kServiceStateUnreadable;
}

std::string_view serviceStateText(int state) noexcept {
    switch (state) {
        case kServiceNotInstalled:
            return "Sistem servisi kurulu değil.";
        case kServiceNotRunning:
            return "Sistem servisi çalışmıyor.";
        case kServiceRunning:
            return "Sistem servisi çalışıyor.";
        default:
            return "Sistem servis durumu okunamadı.";
    }
}

std::filesystem::path defaultInstallPrefix() {
    return TARVOLIN_INSTALL_PREFIX;
}

std::filesystem::path installedHostPath(const std::filesystem::path& prefix) {
    return prefix / "Tarvolin.Remote.Host" / "Tarvolin.Remote.Host";
}

bool isInstalledCopy(const std::filesystem::path& prefix) noexcept {
    try {
        // The kernel's name for our executable is already canonical: links
        // resolved, and " (deleted)" appended when the file is gone.
        std::error_code error;
        const auto running = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error || running.empty()) {
            return false;
        }
        // A deleted executable's name ends in " (deleted)" and never matches. The expected path is
        // only normalized lexically, so a link inside the prefix would make the two differ.
        return running == installedHostPath(prefix).lexically_normal();
    } catch (...) {
        return false;
    }
}

}  // namespace tarvolin::remote::device
