/*
 * SecretBytes releases its buffer only after overwriting it, through a wipe routine that calls
 * OPENSSL_cleanse over the whole span.
 */
#include "platform/secret_bytes.h"

#include <openssl/crypto.h>

namespace tarvolin::remote {

void wipeBytes(std::span<std::uint8_t> bytes) noexcept {
    // An empty span is skipped, because a default or moved-from buffer has a null pointer and size
    // 0.
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

void SecretBytes::wipe() noexcept {
    if (data_) {
        wipeBytes({data_.get(), size_});
        // Resetting the pointer and zeroing the size together keeps a second wipe, as from the
        // destructor after a move-assignment, a no-op.
        data_.reset();
        size_ = 0;
    }
}

}  // namespace tarvolin::remote
