/*
 * Checks the UTF-8 validator and the conversions between UTF-8 and UTF-16 on shared cases. A UTF-8
 * input converts exactly when the validator accepts it, so both refuse overlong forms, surrogate
 * code points, values above U+10FFFF, stray or missing continuation bytes and truncation. It also
 * round-trips text with supplementary characters and refuses UTF-16 with unpaired surrogates.
 */
#include "base/utf.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvolin::remote {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesIllFormedSequences) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // Valid cases sit on both sides of the boundaries that the invalid ones cross, such as the
    // code points just before and just after the surrogate range.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii with NUL", std::string("a\0b", 3), true},
        {"two bytes", "\xC3\xA7", true},           // ç
        {"three bytes", "\xE2\x80\xA6", true},     // …
        {"four bytes", "\xF0\x9F\x98\x80", true},  // U+1F600
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong two bytes", "\xC1\xBF", false},
        {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF byte", "\xFF", false},
        {"lone continuation", "\x80", false},
        {"truncated three bytes", "\xE2\x80", false},
        {"truncated at end", "ok\xF0\x9F\x98", false},
        {"continuation missing", "\xC3\x41", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
        // The converter must refuse exactly the inputs the validator refuses.
        EXPECT_EQ(utf8ToUtf16(c.bytes).has_value(), c.valid) << c.name;
    }
}

// The supplementary character takes four UTF-8 bytes and a surrogate pair in UTF-16, so the round
// trip exercises both joining and splitting a pair.
TEST(Utf8, ConvertsBothWaysIncludingSupplementaryCharacters) {
    const std::string utf8 = "Bağlantı · \xE2\x80\xA6 \xF0\x9F\x98\x80";
    const std::u16string utf16 = u"Bağlantı · … \U0001F600";
    EXPECT_EQ(utf8ToUtf16(utf8), utf16);
    EXPECT_EQ(utf16ToUtf8(utf16), utf8);
    EXPECT_EQ(utf16ToUtf8(u"\U0010FFFF"), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(utf16ToUtf8(u""), "");
}

// A high surrogate not followed by a low one, or a low one without a high one before it, makes the
// whole conversion fail.
TEST(Utf16, RefusesUnpairedSurrogates) {
    const std::u16string cases[] = {
        {char16_t(0xD800)},                    // high at the end
        {char16_t(0xDC00)},                    // low alone
        {char16_t(0xD83D), u'a'},              // high before a non-surrogate
        {char16_t(0xD83D), char16_t(0xD83D)},  // two highs
        {u'x', char16_t(0xDFFF), char16_t(0xD800)},
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(utf16ToUtf8(text).has_value()) << text.size();
    }
}

}  // namespace
}  // namespace tarvolin::remote
