// Reading a semantic version text: major.minor.patch, then an optional
// pre-release part after "-" and an optional build part after "+".
#pragma once

#include "shell/context.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace config {

std::expected<shell::SemVer, std::string> parse_semver(std::string_view text);

} // namespace config
