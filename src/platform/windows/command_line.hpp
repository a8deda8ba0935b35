// The command line of a new process, built so that the child's C runtime (and
// CommandLineToArgvW) splits it back into exactly the arguments given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::windows {

// One argument as it stands in a command line: unchanged when it needs no
// quotes, else in double quotes with inner quotes escaped and the backslashes
// before a quote (or before the closing quote) doubled.
std::wstring quote_argument(std::wstring_view argument);

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring> &args);

} // namespace platform::windows
