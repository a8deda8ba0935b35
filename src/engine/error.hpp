// The one failure record of the engine, and its constructors.
#pragma once

#include "platform/platform.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace engine {

// The six code words. They are the only values `InstallError::code` takes.
inline constexpr std::string_view kCodeNetwork = "network";
inline constexpr std::string_view kCodeManifest = "manifest";
inline constexpr std::string_view kCodeChecksum = "checksum";
inline constexpr std::string_view kCodeDisk = "disk";
inline constexpr std::string_view kCodeIo = "io";
inline constexpr std::string_view kCodeInstall = "install";

struct InstallError {
    std::string_view code;
    std::string detail;

    friend bool operator==(const InstallError &, const InstallError &) = default;
};

template <class T> using Result = std::expected<T, InstallError>;

struct HttpFailure;

// "network" with the HTTP client's text.
InstallError network_error(HttpFailure failure);
// The given code word with the I/O error's text.
InstallError error_from_io(std::string_view code, platform::IoError error);
InstallError error_with_message(std::string_view code, std::string_view message);
// "install" with the given text.
InstallError install_error(std::string text);
// The disk/io rule: "disk" for the system's disk-full codes, "io" otherwise.
InstallError classify_io_error(platform::IoError error);

// An exit code as the signed 32-bit decimal the installer failure reports.
std::string exit_code_text(std::uint32_t exit_code);

} // namespace engine
