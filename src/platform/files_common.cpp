// File operations built on the backend's File alone, shared by every backend.
#include "platform/platform.hpp"

namespace platform {

IoResult<std::string> read_whole_file(const std::filesystem::path &path) {
    auto file = File::open(path, File::Mode::read);
    if (!file)
        return std::unexpected(file.error());
    std::string content;
    char buffer[65536];
    for (;;) {
        auto n = file->read(buffer);
        if (!n)
            return std::unexpected(n.error());
        if (*n == 0)
            break;
        content.append(buffer, *n);
    }
    return content;
}

} // namespace platform
