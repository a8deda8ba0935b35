/*
 * Answers machine questions on Linux: the architecture comes from uname, and monotonic time and
 * sleeping come from the standard library.
 */
#include "platform/platform.hpp"

#include <sys/utsname.h>
#include <thread>

namespace platform {

std::string_view native_arch() {
    struct utsname name {};
    // A failed uname, or any machine name other than aarch64, reports x64.
    if (::uname(&name) == 0 && std::string_view(name.machine) == "aarch64")
        return "arm64";
    return "x64";
}

MonotonicTime monotonic_now() {
    return std::chrono::steady_clock::now();
}

void sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

} // namespace platform
