/*
 * Validates UTF-8 and converts between UTF-8 and UTF-16, all through one strict decoder, so
 * validation and conversion refuse the same inputs. The decoder checks the lead byte's range and
 * then narrows the allowed range of the second byte for the lead bytes whose sequences could be
 * overlong, surrogates or above U+10FFFF. Every later byte must be a plain continuation byte. The
 * UTF-16 to UTF-8 direction pairs surrogates itself and writes the shortest encoding for each code
 * point.
 */
#include "base/utf.h"

namespace tarvolin::remote {
namespace {

// Decodes one code point starting at `i`; returns false on an ill-formed
// sequence. Follows the well-formed byte sequences table of Unicode 15, 3.9.
bool decodeUtf8(std::string_view s, std::size_t& i, char32_t& out) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        out = b0;
        i += 1;
        return true;
    }
    std::size_t length = 0;
    // The allowed range of the second byte; only the lead bytes E0, ED, F0 and F4 narrow it, and
    // every later byte uses 80..BF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 fall through to the refusal below, as they could only start overlong two-byte
    // forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) {
            low = 0xA0;  // overlong
        } else if (b0 == 0xED) {
            high = 0x9F;  // surrogates
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) {
            low = 0x90;  // overlong
        } else if (b0 == 0xF4) {
            high = 0x8F;  // above U+10FFFF
        }
    } else {
        return false;
    }
    // Checked before any continuation byte is read, so a sequence cut off at the end of the view
    // is refused without reading past it.
    if (s.size() - i < length) {
        return false;
    }
    const unsigned char b1 = byte(i + 1);
    if (b1 < low || b1 > high) {
        return false;
    }
    // The lead byte keeps its low 7 - length bits: for E2 82 AC, E2 & 0x0F = 2, then (2 << 6) | 2
    // = 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    char32_t cp = b0 & (0x7F >> length);
    cp = (cp << 6) | (b1 & 0x3F);
    for (std::size_t k = 2; k < length; ++k) {
        const unsigned char b = byte(i + k);
        if (b < 0x80 || b > 0xBF) {
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    i += length;
    return true;
}

}  // namespace

bool isValidUtf8(std::string_view text) noexcept {
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < text.size()) {
        if (!decodeUtf8(text, i, cp)) {
            return false;
        }
    }
    return true;
}

std::optional<std::u16string> utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // One unit per input byte is an upper bound, since no code point needs more UTF-16 units than
    // UTF-8 bytes.
    out.reserve(utf8.size());
    std::size_t i = 0;
    char32_t cp = 0;
    while (i < utf8.size()) {
        if (!decodeUtf8(utf8, i, cp)) {
            return std::nullopt;
        }
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            // U+1F600 becomes 0xF600, giving high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 =
            // 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
    }
    return out;
}

std::optional<std::string> utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate needs a low one right after it; at the end of the input or before
            // any other unit it is refused.
            if (i + 1 == utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) {
                return std::nullopt;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return std::nullopt;
        }
        // The thresholds 0x80, 0x800 and 0x10000 pick 1, 2, 3 or 4 bytes, so each code point gets
        // its shortest form.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace tarvolin::remote
