// A fixed-size heap buffer for key material and decrypted data, wiped when it
// is destroyed or overwritten by a move. Its size never changes, so the bytes
// are never left behind in a buffer that a reallocation gave up.
//
// Move-only; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace tarvolin::remote {

class SecretBytes final {
  public:
    SecretBytes() noexcept = default;
    // `size` zero bytes.
    explicit SecretBytes(std::size_t size)
        : data_(size > 0 ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}
    ~SecretBytes() { wipe(); }

    SecretBytes(SecretBytes&& other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::move(other.data_);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
    std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }

  private:
    void wipe() noexcept;

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

// Overwrites `bytes` with zeros in a way the compiler cannot leave out.
void wipeBytes(std::span<std::uint8_t> bytes) noexcept;

}  // namespace tarvolin::remote
