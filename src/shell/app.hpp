// Building the application and running it on the calling thread.
#pragma once

#include "shell/builder.hpp"
#include "shell/context.hpp"

#include <expected>
#include <string>

namespace shell {

// Creates the context's windows and runs the UI loop on the calling thread,
// which from then on is the UI thread. Does not return while the application
// runs: when the last window has closed the process ends with status 0. Returns
// the shell's description of the failure when the application cannot be built.
std::expected<void, std::string> build_and_run(Builder builder, AppContext context);

} // namespace shell
