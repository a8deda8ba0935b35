/*
 * Builds InstallError values, each pairing one code word with a detail text from an HTTP failure,
 * an I/O error or a plain message; classify_io_error picks "disk" or "io" from the system error
 * code.
 */
#include "engine/error.hpp"

#include "engine/agent.hpp"

namespace engine {

InstallError network_error(HttpFailure failure) {
    return InstallError{kCodeNetwork, std::move(failure.text)};
}

InstallError error_from_io(std::string_view code, platform::IoError error) {
    return InstallError{code, std::move(error.text)};
}

InstallError error_with_message(std::string_view code, std::string_view message) {
    return InstallError{code, std::string(message)};
}

InstallError install_error(std::string text) {
    return InstallError{kCodeInstall, std::move(text)};
}

InstallError classify_io_error(platform::IoError error) {
    const bool disk = error.os_code && platform::is_disk_full_code(*error.os_code);
    return error_from_io(disk ? kCodeDisk : kCodeIo, std::move(error));
}

std::string exit_code_text(std::uint32_t exit_code) {
    // The unsigned code is read as signed, so 4294967295 becomes "-1".
    return std::to_string(static_cast<std::int32_t>(exit_code));
}

} // namespace engine
