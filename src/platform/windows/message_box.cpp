#include "platform/platform.hpp"
#include "platform/windows/wide.hpp"

#include <windows.h>

namespace platform {

void show_error_message(std::string_view caption, std::string_view text) {
    // No owner: it shows before any window of ours exists.
    MessageBoxW(nullptr, windows::to_wide(text).c_str(), windows::to_wide(caption).c_str(),
                MB_OK | MB_ICONERROR);
}

} // namespace platform
