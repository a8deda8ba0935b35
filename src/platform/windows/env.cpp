#include "platform/platform.hpp"
#include "platform/windows/wide.hpp"

#include <windows.h>

namespace platform {

EnvVar read_env(const char *name) {
    const std::wstring wide_name = windows::to_wide(name);
    std::wstring value;
    for (;;) {
        // An empty variable also answers 0; only the error code tells it from a missing one.
        SetLastError(ERROR_SUCCESS);
        const DWORD needed = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                     static_cast<DWORD>(value.size() + 1));
        if (needed == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND)
                return {};
            value.clear();
            break;
        }
        if (needed <= value.size()) {
            value.resize(needed);
            break;
        }
        // Too small: `needed` counts the terminator; the variable may change in between.
        value.resize(needed);
    }
    if (windows::has_unpaired_surrogate(value))
        return EnvVar{EnvVar::State::not_unicode, {}};
    return EnvVar{EnvVar::State::present, windows::to_utf8(value)};
}

} // namespace platform
