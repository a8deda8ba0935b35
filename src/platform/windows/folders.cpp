#include "platform/platform.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace platform {
namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t *path = nullptr;
    // No flags and no token: the current user's folder as the system reports it.
    const HRESULT result = SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<std::filesystem::path> folder;
    if (result == S_OK && path)
        folder = std::filesystem::path(path);
    // The buffer is the caller's to free whatever the result.
    CoTaskMemFree(path);
    return folder;
}

using GetTempPath2Function = DWORD(WINAPI *)(DWORD, LPWSTR);

// GetTempPath2W where the system has it (it keeps SYSTEM's files apart), else GetTempPathW.
GetTempPath2Function temp_path_function() {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel ? GetProcAddress(kernel, "GetTempPath2W") : nullptr;
    if (found)
        return reinterpret_cast<GetTempPath2Function>(reinterpret_cast<void (*)()>(found));
    return &GetTempPathW;
}

} // namespace

std::filesystem::path temp_folder() {
    static const GetTempPath2Function get_temp_path = temp_path_function();
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = get_temp_path(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH)
        return {};
    return std::filesystem::path(std::wstring_view(buffer, length));
}

std::optional<std::filesystem::path> roaming_app_data_folder() {
    return known_folder(FOLDERID_RoamingAppData);
}

std::optional<std::filesystem::path> desktop_folder() {
    return known_folder(FOLDERID_Desktop);
}

} // namespace platform
