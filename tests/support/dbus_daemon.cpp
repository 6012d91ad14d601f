/*
 * Runs a private dbus-daemon. It writes a bus configuration that listens on a socket inside the
 * temporary folder, starts the daemon with --print-address aimed at a pipe, and takes the first
 * line read from that pipe as the bus address. Members are destroyed in reverse order, so the
 * daemon is stopped before its folder is removed.
 */
#include "support/dbus_daemon.h"

#include <stdexcept>

namespace tarvolin::remote::test {

DbusDaemon::DbusDaemon() {
    const std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>custom</type>\n"
        "  <listen>unix:path=" +
        (folder_ / "bus").string() +
        "</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow user=\"*\"/>\n"
        "    <allow own=\"*\"/>\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "  </policy>\n"
        "</busconfig>\n";
    const auto configFile = folder_.writeFile("bus.conf", config);

    auto [readEnd, writeEnd] = makePipe();
    constexpr int kChildFd = 3;
    ChildOptions child;
    child.arguments = {"dbus-daemon", "--config-file=" + configFile.string(), "--nofork",
                       "--nopidfile", "--print-address=" + std::to_string(kChildFd)};
    child.descriptors = {{writeEnd.get(), kChildFd}};
    child.outputFile = folder_ / "dbus-daemon.log";
    process_ = std::make_unique<ChildProcess>(std::move(child));
    // The parent's copy is closed so that a daemon that dies early gives end of file instead of a
    // 20-second wait.
    writeEnd.reset();

    const auto address = readLine(readEnd.get(), std::chrono::seconds(20));
    if (!address || address->empty()) {
        throw std::runtime_error("dbus-daemon did not report its address");
    }
    address_ = *address;
}

}  // namespace tarvolin::remote::test
