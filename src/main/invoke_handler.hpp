// The program's one command handler: prepare, start and status.
#pragma once

#include "main/commands.hpp"
#include "shell/invocation.hpp"

namespace setup {

bool invoke_handler(const shell::Invocation &call);
bool invoke_handler(const shell::Invocation &call, const CommandSeams &seams);

} // namespace setup
