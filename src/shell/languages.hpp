// The user's languages in the form the web view wants them.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace shell {

// Locale names as the C library orders them ("de_AT.UTF-8", "de_AT", "de",
// "C") to language tags in the same order ("de-AT", "de"): codesets and
// modifiers are cut, "_" becomes "-", "C" and "POSIX" are dropped, repeats go.
std::vector<std::string> web_languages(std::span<const char *const> locale_names);

} // namespace shell
