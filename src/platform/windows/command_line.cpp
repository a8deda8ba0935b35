/*
 * Quotes arguments one at a time and joins them to the quoted program name with single spaces.
 */
#include "platform/windows/command_line.hpp"

namespace platform::windows {

std::wstring quote_argument(std::wstring_view argument) {
    // An empty argument is always quoted, because "" is the only way to pass it.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote.
        if (c == L'"')
            out.append(2 * backslashes + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Trailing backslashes are doubled so they do not escape the closing quote.
    out.append(2 * backslashes, L'\\');
    out.push_back(L'"');
    return out;
}

std::wstring command_line(std::wstring_view program, const std::vector<std::wstring> &args) {
    std::wstring line = quote_argument(program);
    for (const auto &arg : args) {
        line.push_back(L' ');
        line += quote_argument(arg);
    }
    return line;
}

} // namespace platform::windows
