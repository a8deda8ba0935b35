/*
 * Walks a folder recursively and registers each regular file's contents as a Range-capable route
 * on the TestServer. An optional adjuster may rewrite each Reply before it is added.
 */
#include "support/serve_folder.hpp"

#include "support/temp_dir.hpp"

namespace testing_support {

std::vector<std::string> serve_folder(TestServer &server, const std::filesystem::path &root,
                                      const ReplyAdjuster &adjust) {
    std::vector<std::string> paths;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        // generic_string uses forward slashes: root/pkg/x.pkg becomes /pkg/x.pkg.
        std::string path = "/" + entry.path().lexically_relative(root).generic_string();
        Reply reply = Reply::file(read_file(entry.path()));
        server.on(path, adjust ? adjust(path, std::move(reply)) : std::move(reply));
        paths.push_back(std::move(path));
    }
    return paths;
}

} // namespace testing_support
