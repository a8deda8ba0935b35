/*
 * Turns Windows error codes into IoError values that carry the system's own message text.
 */
#include "platform/platform.hpp"
#include "platform/windows/wide.hpp"

#include <windows.h>

namespace platform {

IoError os_error(int code) {
    wchar_t *buffer = nullptr;
    // Language 0: the system picks the user's language, falling back as it sees fit.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    // If FormatMessageW fails, buffer stays null, the view is empty, and the text becomes "unknown
    // error".
    std::wstring_view message(buffer, buffer ? length : 0);
    // Trailing spaces, tabs and line breaks are trimmed so that the code suffix stays on the same
    // line.
    while (!message.empty() && (message.back() == L' ' || message.back() == L'\t' ||
                                message.back() == L'\r' || message.back() == L'\n'))
        message.remove_suffix(1);
    std::string text = message.empty() ? "unknown error" : windows::to_utf8(message);
    // FormatMessageW allocated the buffer, so it is freed with LocalFree once the text has been
    // converted.
    if (buffer)
        LocalFree(buffer);
    return IoError{code, text + " (os error " + std::to_string(code) + ")"};
}

IoError last_os_error() {
    return os_error(static_cast<int>(GetLastError()));
}

IoError io_error_message(std::string text) {
    return IoError{std::nullopt, std::move(text)};
}

bool is_disk_full_code(int code) {
    return code == ERROR_HANDLE_DISK_FULL || code == ERROR_DISK_FULL;
}

} // namespace platform
