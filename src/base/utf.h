// Strict UTF-8 validation and UTF-8 <-> UTF-16 conversion. Ill-formed input is
// refused, never repaired: overlong forms, surrogate code points encoded in
// UTF-8, values above U+10FFFF, truncated sequences and lone UTF-16 surrogates.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvolin::remote {

bool isValidUtf8(std::string_view text) noexcept;
inline bool isValidUtf8(std::span<const std::uint8_t> bytes) noexcept {
    return isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// std::nullopt when `utf8` is not well-formed.
std::optional<std::u16string> utf8ToUtf16(std::string_view utf8);
// std::nullopt when `utf16` holds an unpaired surrogate.
std::optional<std::string> utf16ToUtf8(std::u16string_view utf16);

}  // namespace tarvolin::remote
