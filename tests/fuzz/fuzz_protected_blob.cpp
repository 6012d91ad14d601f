// Feeds arbitrary bytes to the protected blob parser and to unprotect. A blob
// either is refused with one of the fixed texts or opens; what parses always
// splits into parts that cover the blob exactly.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz_protection_fixture.h"

namespace {

constexpr std::uint8_t kEntropy[] = {'T', 'V', 'O', 'L', '-', 'H', 'o', 's', 't', 'I', 'D'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvolin::remote;
    static fuzz::ProtectionFixture fixture;
    const std::span<const std::uint8_t> blob(data, size);
    try {
        const ProtectedBlobView view = parseProtectedBlob(blob);
        if (view.header.size() + view.ciphertext.size() + view.tag.size() != size ||
            view.tag.size() != 16 || view.header.data() != data) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    try {
        std::string description;
        const SecretBytes plaintext = fixture.protection().unprotect(blob, kEntropy, &description);
        if (plaintext.size() + description.size() + 47 != size) {
            __builtin_trap();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
