#include "platform/platform.hpp"

#include <algorithm>
#include <windows.h>

namespace platform {
namespace {

using IsWow64Process2Function = BOOL(WINAPI *)(HANDLE, USHORT *, USHORT *);

// Looked up at run time: older systems lack it.
IsWow64Process2Function is_wow64_process2() {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const FARPROC found = kernel ? GetProcAddress(kernel, "IsWow64Process2") : nullptr;
    return reinterpret_cast<IsWow64Process2Function>(reinterpret_cast<void (*)()>(found));
}

std::int64_t performance_frequency() {
    LARGE_INTEGER frequency{};
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

} // namespace

std::string_view native_arch() {
    // Only the native machine tells: an x64 process on ARM64 runs emulated.
    USHORT process_machine = 0;
    USHORT native_machine = 0;
    const auto query = is_wow64_process2();
    if (query && query(GetCurrentProcess(), &process_machine, &native_machine) &&
        native_machine == IMAGE_FILE_MACHINE_ARM64)
        return "arm64";
    return "x64";
}

MonotonicTime monotonic_now() {
    static const std::int64_t frequency = performance_frequency();
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const std::int64_t ticks = counter.QuadPart;
    // Split before scaling so that a long uptime cannot overflow.
    const std::int64_t nanoseconds =
        (ticks / frequency) * 1'000'000'000 + (ticks % frequency) * 1'000'000'000 / frequency;
    return MonotonicTime(
        std::chrono::duration_cast<MonotonicTime::duration>(std::chrono::nanoseconds(nanoseconds)));
}

void sleep_for(std::chrono::milliseconds duration) {
    // Sleep takes a DWORD; INFINITE (all bits set) must never be passed by accident.
    auto remaining = duration.count();
    while (remaining > 0) {
        const auto step = std::min<std::int64_t>(remaining, 0x7FFFFFFF);
        Sleep(static_cast<DWORD>(step));
        remaining -= step;
    }
}

} // namespace platform
