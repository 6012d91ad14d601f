// Puts arbitrary bytes in the identity file and loads it. Loading either gives
// an identity or fails with a fixed text, and never changes the file.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "device/identity_store.h"
#include "fuzz_protection_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvolin::remote;
    static fuzz::ProtectionFixture fixture;
    const std::filesystem::path path = fixture.folder() / "data" / "HostDevice.dat";
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const auto identity = device::loadOrCreate(path, fixture.protection());
        const std::uint32_t number = identity->deviceNumber();
        if (number < 100'000'000 || number > 999'999'999) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> after{std::istreambuf_iterator<char>(in), {}};
    if (after.size() != size || !std::equal(after.begin(), after.end(), data)) {
        __builtin_trap();
    }
    return 0;
}
