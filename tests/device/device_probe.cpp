// A small program that the device tests run as separate processes:
//   device_probe [--wait-fd N] identity [PATH]   prints "<device number> <public key hex>"
//   device_probe [--wait-fd N] protect OUT TEXT  writes TEXT protected for this user to OUT
//   device_probe installed PREFIX                prints 1 when it is the installed copy, else 0
// With --wait-fd it first reads descriptor N to its end, so that a test can
// release several probes at the same moment. Errors print "error: TEXT", exit 1.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "device/identity_store.h"
#include "device/installation.h"
#include "platform/data_protection.h"

namespace {

using namespace tarvolin::remote;

void waitForRelease(int fd) {
    char buffer[16];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

int run(std::vector<std::string> arguments) {
    if (arguments.size() >= 2 && arguments[0] == "--wait-fd") {
        waitForRelease(std::stoi(arguments[1]));
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    const std::string mode = arguments.empty() ? "" : arguments[0];
    if (mode == "identity" && arguments.size() <= 2) {
        const auto identity = device::loadOrCreate(arguments.size() == 2 ? arguments[1] : "");
        std::printf("%u ", identity->deviceNumber());
        for (const std::uint8_t b : identity->publicKey()) {
            std::printf("%02x", b);
        }
        std::printf("\n");
        return 0;
    }
    if (mode == "protect" && arguments.size() == 3) {
        DataProtection protection(DataProtection::currentUserScope());
        const std::string& text = arguments[2];
        const auto blob = protection.protect(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), "probe",
            {});
        std::ofstream out(arguments[1], std::ios::binary);
        out.write(reinterpret_cast<const char*>(blob.data()),
                  static_cast<std::streamsize>(blob.size()));
        return out ? 0 : 1;
    }
    if (mode == "installed" && arguments.size() == 2) {
        std::printf("%d\n", device::isInstalledCopy(arguments[1]) ? 1 : 0);
        return 0;
    }
    std::fprintf(stderr, "usage: device_probe [--wait-fd N] identity|protect|installed ...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::printf("error: %s\n", error.what());
        return 1;
    }
}
