// Text at the Win32 boundary: the engine speaks UTF-8, the system UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace platform::windows {

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view utf16);
bool has_unpaired_surrogate(std::wstring_view utf16);

} // namespace platform::windows
