/*
 * Tests the text conversions: utf8_lossy repairs byte strings, utf16le_to_utf8 decodes
 * little-endian UTF-16, and registry_text turns a registry value into text for the string types
 * only.
 */
#include "engine/text.hpp"

#include <gtest/gtest.h>

namespace {

// U+FFFD, the replacement character, encoded in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

// A truncated sequence whose bytes so far are valid counts as one replacement. Bytes that can
// never start or continue a valid character, such as an overlong lead, a surrogate or a code point
// past U+10FFFF, are replaced one each. An embedded NUL is kept.
TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain ascii", "plain ascii"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + kFffd + "b"},
        {"\xC3", kFffd},     // cut short at the end
        {"\xE2\x82", kFffd}, // valid prefix, one replacement
        {"\xE2\x82"
         "A",
         kFffd + "A"},
        {"\xC0\xAF", kFffd + kFffd},                         // overlong
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},             // surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd}, // past U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(engine::utf8_lossy(in), out);
}

// Writes each UTF-16 unit low byte first, which is the order utf16le_to_utf8 and registry_text
// read.
std::vector<std::uint8_t> utf16(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t u : text) {
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

TEST(Utf16, DecodesPairsAndReplacesLoneSurrogates) {
    EXPECT_EQ(engine::utf16le_to_utf8(utf16(u"1.2.3")), "1.2.3");
    EXPECT_EQ(engine::utf16le_to_utf8(utf16(u"\u00e9\U0001F600")), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(engine::utf16le_to_utf8(utf16(u"a\xD800"
                                            "b")),
              "a" + kFffd + "b");
    EXPECT_EQ(engine::utf16le_to_utf8(utf16(u"\xDC00")), kFffd);
    std::vector<std::uint8_t> odd = {'a', 0, 'b'};
    // A trailing odd byte is half a unit and becomes one U+FFFD.
    EXPECT_EQ(engine::utf16le_to_utf8(odd), "a" + kFffd);
}

// Trailing NULs are stripped, so an all-NUL value gives an empty string. Leading spaces and %
// references stay as they are, REG_MULTI_SZ strings are joined with line feeds, and non-string
// types give nullopt.
TEST(RegistryText, TypesTrailingNulsAndMultiStrings) {
    struct Case {
        std::uint32_t type;
        std::u16string_view text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {platform::kRegSz, u"1.0.0", "1.0.0"},
        {platform::kRegSz, std::u16string_view(u"0.0.0.0\0\0", 9), "0.0.0.0"},
        {platform::kRegSz, std::u16string_view(u"\0\0\0", 3), ""},
        {platform::kRegSz, u" 0.0.0.0", " 0.0.0.0"},
        {platform::kRegExpandSz, u"%TEMP%\\x", "%TEMP%\\x"},
        {platform::kRegMultiSz, std::u16string_view(u"a\0b\0\0", 5), "a\nb"},
        {platform::kRegDword, u"ab", std::nullopt},
        {platform::kRegBinary, u"ab", std::nullopt},
    };
    for (const auto &c : cases) {
        platform::RegValue value{c.type, utf16(c.text)};
        EXPECT_EQ(engine::registry_text(value), c.expected);
    }
}

} // namespace
