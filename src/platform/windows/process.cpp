/*
 * Starts a program by its path with its UTF-8 arguments converted to UTF-16 and joined into one
 * command line, then blocks until the program ends and returns its exit code, or the system error
 * of the step that failed.
 */
#include "platform/platform.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/wide.hpp"

#include <windows.h>

namespace platform {

IoResult<std::uint32_t> run_and_wait(const std::filesystem::path &program,
                                     const std::vector<std::string> &args) {
    std::vector<std::wstring> wide_args;
    wide_args.reserve(args.size());
    for (const auto &arg : args)
        wide_args.push_back(windows::to_wide(arg));
    // CreateProcessW may write into the command line buffer, so it is held in a mutable string and
    // passed through data().
    std::wstring line = windows::command_line(program.native(), wide_args);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The program by its path (no search), inheriting handles, environment and
    // current folder, with no creation flags of our own.
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process))
        return std::unexpected(last_os_error());
    // Waiting needs only the process handle, so the thread handle is closed at once.
    CloseHandle(process.hThread);

    IoResult<std::uint32_t> result;
    DWORD exit_code = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) == WAIT_FAILED ||
        !GetExitCodeProcess(process.hProcess, &exit_code))
        result = std::unexpected(last_os_error());
    else
        result = static_cast<std::uint32_t>(exit_code);
    // Closed on both the success and the failure path, after the exit code has been read.
    CloseHandle(process.hProcess);
    return result;
}

} // namespace platform
