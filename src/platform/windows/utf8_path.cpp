// Names are UTF-16 here. The conversion is the system's own, never the C
// library's narrow encoding, and never throws.
#include "platform/platform.hpp"
#include "platform/windows/wide.hpp"

namespace platform {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(windows::to_wide(text));
}

std::string utf8_from_path(const std::filesystem::path &path) {
    return windows::to_utf8(path.native());
}

} // namespace platform
