// Names here are bytes, and UTF-8 text is those bytes as they stand.
#include "platform/platform.hpp"

namespace platform {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string utf8_from_path(const std::filesystem::path &path) {
    return path.native();
}

} // namespace platform
