// The child of the process tests. It writes its current folder and then each
// argument, as UTF-8 each followed by a NUL, to the file that
// TALVORAN_ECHO_FILE names, and exits with the code TALVORAN_ECHO_EXIT gives
// in decimal (0 without it). Both come through the inherited environment.
#include <cwchar>
#include <string>
#include <windows.h>

namespace {

std::wstring env(const wchar_t *name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

std::string utf8(const std::wstring &text) {
    if (text.empty())
        return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    std::string record;
    wchar_t folder[MAX_PATH + 1];
    const DWORD folder_length = GetCurrentDirectoryW(MAX_PATH + 1, folder);
    record += utf8(std::wstring(folder, folder_length));
    record.push_back('\0');
    for (int i = 1; i < argc; ++i) {
        record += utf8(argv[i]);
        record.push_back('\0');
    }
    const std::wstring path = env(L"TALVORAN_ECHO_FILE");
    if (!path.empty()) {
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return 200;
        DWORD written = 0;
        WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
        CloseHandle(file);
    }
    ExitProcess(static_cast<UINT>(std::wcstoul(env(L"TALVORAN_ECHO_EXIT").c_str(), nullptr, 10)));
}
