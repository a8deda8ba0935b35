/*
 * Decodes byte texts into UTF-8 without ever failing. utf8_lossy checks UTF-8 and swaps each
 * broken sequence for one replacement, utf16le_to_utf8 reads little-endian code units and writes
 * them through append_utf8, and registry_text applies that decoder to string-typed registry
 * values. Each call builds and returns a fresh string, with no shared state.
 */
#include "engine/text.hpp"

namespace engine {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Encodes one code point in one to four bytes by its range; e.g. 0xE9 is below 0x800, so it
// becomes 0xC0|(0xE9>>6)=0xC3 followed by 0x80|0x29=0xA9.
void append_utf8(std::string &out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

} // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        const unsigned char c = byte(i);
        if (c < 0x80) {
            // Runs of ASCII are the common case; copy them whole.
            std::size_t j = i + 1;
            while (j < n && byte(j) < 0x80)
                ++j;
            out.append(bytes.substr(i, j - i));
            i = j;
            continue;
        }
        // Lead bytes C0, C1, F5 to FF and stray continuation bytes take the else branch below. low
        // and high narrow only the second byte, rejecting overlong forms after E0 and F0,
        // surrogates after ED and values above U+10FFFF after F4.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            if (c == 0xF4)
                high = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // Replace the longest valid prefix of a broken sequence with one U+FFFD.
        std::size_t k = 1;
        // k stops at the first byte out of range or at the end of input; e.g. E2 82 41 stops at
        // k=2, so one replacement is written, i moves by 2, and 41 is then copied as ASCII rather
        // than swallowed.
        for (; k < length && i + k < n; ++k) {
            const unsigned char next = byte(i + k);
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (next < lo || next > hi)
                break;
        }
        if (k == length) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(kReplacement);
        }
        i += k;
    }
    return out;
}

std::string utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t k) -> char16_t {
        return static_cast<char16_t>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
    };
    for (std::size_t k = 0; k < units; ++k) {
        const char16_t u = unit(k);
        // A high surrogate joins a following low one: D83D then DE00 gives 0x10000 + (0x3D<<10) +
        // 0x200 = 0x1F600. An unpaired surrogate becomes a replacement, and the unit after it is
        // read on its own.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
            const char16_t next = unit(k + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (next - 0xDC00));
                ++k;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF)
            out.append(kReplacement);
        else
            append_utf8(out, u);
    }
    if (bytes.size() % 2 != 0)
        out.append(kReplacement);
    return out;
}

std::optional<std::string> registry_text(const platform::RegValue &value) {
    if (value.type != platform::kRegSz && value.type != platform::kRegExpandSz &&
        value.type != platform::kRegMultiSz)
        return std::nullopt;
    std::string text = utf16le_to_utf8(value.data);
    // Each NUL unit decodes to a zero byte, so a REG_MULTI_SZ ending in two NULs loses both here;
    // a\0b\0\0 becomes a\0b and then a\nb.
    while (!text.empty() && text.back() == '\0')
        text.pop_back();
    if (value.type == platform::kRegMultiSz)
        for (char &c : text)
            if (c == '\0')
                c = '\n';
    return text;
}

} // namespace engine
