/*
 * Starts Xvfb with its own private runtime folder and learns the display number it picked through
 * a pipe that reaches the child as descriptor 3, named by -displayfd. When logical monitors are
 * asked for, each one is then defined with xrandr against that display. Later X clients go through
 * run() with the same environment.
 */
#include "support/xvfb_server.h"

#include <cstdlib>
#include <stdexcept>

#include <sys/stat.h>

namespace tarvolin::remote::test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
// The millimetre size xrandr needs for a monitor: 96 DPI.
int millimetres(int pixels) {
    // 254 / 960 equals 25.4 mm per 96 pixels; for example, 1280 pixels give 325120 / 960 = 338 mm
    // after truncation.
    return pixels * 254 / 960;
}

}  // namespace

XvfbServer::XvfbServer(XvfbOptions options) : options_(std::move(options)) {
    ::chmod(runtimeDir_.path().c_str(), 0700);
    auto [readEnd, writeEnd] = makePipe();
    constexpr int kChildFd = 3;
    ChildOptions child;
    child.arguments = {"Xvfb",
                       "-displayfd",
                       std::to_string(kChildFd),
                       "-noreset",
                       "-nolisten",
                       "tcp",
                       "-screen",
                       "0",
                       std::to_string(options_.width) + "x" + std::to_string(options_.height) +
                           "x" + std::to_string(options_.depth)};
    child.environment = {"XDG_RUNTIME_DIR=" + runtimeDir_.path().string()};
    child.descriptors = {{writeEnd.get(), kChildFd}};
    child.outputFile = runtimeDir_ / "xvfb.log";
    process_ = std::make_unique<ChildProcess>(std::move(child));
    // Dropping the parent's copy leaves Xvfb with the only write end, so its exit closes the pipe.
    writeEnd.reset();

    const auto number = readLine(readEnd.get(), kStartTimeout);
    if (!number || number->empty()) {
        throw std::runtime_error("Xvfb did not report a display");
    }
    display_ = ":" + *number;

    for (std::size_t i = 0; i < options_.monitors.size(); ++i) {
        const LogicalMonitor& m = options_.monitors[i];
        // A 1280 × 800 monitor at 0,0 gives "1280/338x800/211+0+0".
        const std::string geometry =
            std::to_string(m.width) + "/" + std::to_string(millimetres(m.width)) + "x" +
            std::to_string(m.height) + "/" + std::to_string(millimetres(m.height)) + "+" +
            std::to_string(m.x) + "+" + std::to_string(m.y);
        // The first logical monitor takes over the screen's output, which retires
        // the automatic monitor that covers the whole screen.
        const std::string output = i == 0 ? "screen" : "none";
        // A leading "*" marks the monitor as primary for xrandr.
        const std::string name = (m.primary ? "*" : "") + m.name;
        if (run({"xrandr", "--setmonitor", name, geometry, output}) != 0) {
            throw std::runtime_error("xrandr --setmonitor " + m.name + " failed");
        }
    }
}

std::vector<std::string> XvfbServer::environment() const {
    return {"DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + runtimeDir_.path().string()};
}

void XvfbServer::exportToEnvironment() const {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtimeDir_.path().c_str(), 1);
}

int XvfbServer::run(std::vector<std::string> arguments) const {
    ChildOptions child;
    child.arguments = std::move(arguments);
    child.environment = environment();
    // The output of every client goes to one log in the runtime folder.
    child.outputFile = runtimeDir_ / "clients.log";
    return runCommand(std::move(child));
}

}  // namespace tarvolin::remote::test
