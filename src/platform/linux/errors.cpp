#include "platform/platform.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

IoError os_error(int code) {
    char buffer[256];
    // GNU strerror_r returns the message, which may not live in buffer.
    const char *message = strerror_r(code, buffer, sizeof buffer);
    return IoError{code, std::string(message) + " (os error " + std::to_string(code) + ")"};
}

IoError last_os_error() {
    return os_error(errno);
}

IoError io_error_message(std::string text) {
    return IoError{std::nullopt, std::move(text)};
}

bool is_disk_full_code(int code) {
    return code == ENOSPC || code == EDQUOT;
}

} // namespace platform
