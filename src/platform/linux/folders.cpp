/*
 * Finds the Linux counterparts of the program's standard folders from environment variables,
 * treating an empty variable as unset. The config home stands in for roaming application data. The
 * desktop is read from user-dirs.dirs in the config home, with $HOME/Desktop as the fallback.
 */
#include "platform/platform.hpp"

#include <cstdlib>
#include <fstream>

namespace platform {
namespace {

std::optional<std::string> nonempty_env(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> config_home() {
    if (auto xdg = nonempty_env("XDG_CONFIG_HOME"))
        return std::filesystem::path(*xdg);
    if (auto home = nonempty_env("HOME"))
        return std::filesystem::path(*home) / ".config";
    return std::nullopt;
}

// The XDG_DESKTOP_DIR line of user-dirs.dirs: "$HOME/..." or an absolute path.
std::optional<std::filesystem::path> desktop_from_user_dirs(const std::filesystem::path &file,
                                                            const std::string &home) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
        // Leading spaces and tabs are skipped, and any line that does not then start with the key
        // is passed over, comment lines included.
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0)
            continue;
        std::string value = line.substr(start + kKey.size());
        // Only a double-quoted value is accepted, and the quotes are stripped before it is read.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            continue;
        value = value.substr(1, value.size() - 2);
        // For example "$HOME/Bureau" with home /home/u gives /home/u/Bureau; a relative value that
        // does not begin with $HOME is skipped.
        if (value.starts_with("$HOME/"))
            return std::filesystem::path(home) / value.substr(6);
        if (value == "$HOME")
            return std::filesystem::path(home);
        if (value.starts_with("/"))
            return std::filesystem::path(value);
    }
    // When no line is usable, or the file cannot be read, the result is nullopt and the caller
    // falls back to $HOME/Desktop.
    return std::nullopt;
}

} // namespace

std::filesystem::path temp_folder() {
    if (auto tmp = nonempty_env("TMPDIR"))
        return std::filesystem::path(*tmp);
    // An unset or empty TMPDIR falls back to /tmp.
    return "/tmp";
}

std::optional<std::filesystem::path> roaming_app_data_folder() {
    return config_home();
}

std::optional<std::filesystem::path> desktop_folder() {
    auto home = nonempty_env("HOME");
    // Without HOME there is no desktop, even when the config file names an absolute path.
    if (!home)
        return std::nullopt;
    if (auto config = config_home())
        if (auto desktop = desktop_from_user_dirs(*config / "user-dirs.dirs", *home))
            return desktop;
    return std::filesystem::path(*home) / "Desktop";
}

} // namespace platform
