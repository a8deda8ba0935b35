// The built-in operations the page may call, checked against the grant table
// before anything runs.
#pragma once

#include "shell/context.hpp"
#include "shell/window.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace shell {

std::string refusal_error(std::string_view module, std::string_view operation,
                          std::string_view window_label);
std::string not_available_error(std::string_view module, std::string_view operation);

// The operation `module`.`operation` for the calling window: refused unless the
// grant table allows it there; a granted operation this shell does not carry
// answers the not-available error. `labels` are every window's label.
std::expected<nlohmann::json, std::string>
run_builtin(const PermissionTables &tables, Window &window, bool local_origin,
            std::span<const std::string> labels, std::string_view module,
            std::string_view operation, const nlohmann::json &args);

} // namespace shell
