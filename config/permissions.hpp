// The permission catalogue of the shell's built-in modules and the page's grant table.
#pragma once

#include "shell/context.hpp"

#include <string_view>

namespace config {

// The window label the grant table binds to.
inline constexpr std::string_view kMainWindow = "main";

shell::PermissionTables build_permission_tables();

// Window label patterns: '*' matches any run of characters, '?' one character.
bool label_matches(std::string_view pattern, std::string_view label);

} // namespace config
