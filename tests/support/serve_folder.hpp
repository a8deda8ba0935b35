// Serves the files of a folder from a TestServer: each regular file below the
// root answers at "/" followed by its path from the root, with Range support.
//
//   serve_folder(server, release);                      // /latest.yml, /pkg/x.pkg, ...
//   serve_folder(server, release, [](std::string_view, Reply reply) {
//       return std::move(reply).pacing(2 << 20);        // about 2 MiB/s
//   });
#pragma once

#include "support/test_server.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using ReplyAdjuster = std::function<Reply(std::string_view path, Reply reply)>;

// The route paths it made, in no particular order.
std::vector<std::string> serve_folder(TestServer &server, const std::filesystem::path &root,
                                      const ReplyAdjuster &adjust = {});

} // namespace testing_support
