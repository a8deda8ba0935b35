/*
 * Converts between UTF-8 and UTF-16 with the system's code page functions, sizing the output with
 * a first call and filling it with a second, and detects lone surrogates in UTF-16 text.
 */
#include "platform/windows/wide.hpp"

#include <climits>
#include <windows.h>

namespace platform::windows {

std::wstring to_wide(std::string_view utf8) {
    // Empty input gives an empty result, and so does input longer than INT_MAX units, because the
    // system calls take an int length.
    if (utf8.empty() || utf8.size() > INT_MAX)
        return {};
    const int size = static_cast<int>(utf8.size());
    // With no output buffer the call only counts UTF-16 units: "a€" is 4 UTF-8 bytes and gives 2.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

std::string to_utf8(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > INT_MAX)
        return {};
    const int size = static_cast<int>(utf16.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

bool has_unpaired_surrogate(std::wstring_view utf16) {
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const wchar_t unit = utf16[i];
        // A high surrogate followed by a low one is a valid pair, e.g. D83D DE00, and both units
        // are skipped.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            ++i;
            continue;
        }
        // A surrogate that reaches this line is unpaired: a low one with no high one before it, or
        // a high one not followed by a low one.
        if (unit >= 0xD800 && unit <= 0xDFFF)
            return true;
    }
    return false;
}

} // namespace platform::windows
