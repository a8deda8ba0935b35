// Building the application context from the program's own data.
#pragma once

#include "assets/asset_provider.hpp"
#include "shell/context.hpp"

#include <expected>
#include <string>

namespace config {

// Fails only when a fixed value does not read (a bad version text); start-up
// then reports the text on standard error and ends with status 101.
std::expected<shell::AppContext, std::string> build_app_context(assets::AssetProvider assets);

// The context thread's body: build_app_context's result, unchanged.
std::expected<shell::AppContext, std::string>
build_context_thread_body(assets::AssetProvider assets);

} // namespace config
