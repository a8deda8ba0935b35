// One call of the page's global script object: a program command or a
// built-in operation, as the command bridge delivers it.
#pragma once

#include "shell/blocking_pool.hpp"
#include "shell/context.hpp"
#include "shell/invocation.hpp"
#include "shell/responder.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// What every call needs; fixed once the application is built.
struct CallTarget {
    const PermissionTables &permissions;
    const ManagedState &state;
    const CommandHandler &handler;
    BlockingPool &pool;
    std::vector<std::string> window_labels;
};

// `message` is the JSON text the global script object posts:
//   {"kind":"invoke","command":"<name>","args":{...}}
//   {"kind":"builtin","module":"<module>","operation":"<name>","args":{...}}
// `local_origin` is whether the calling page is the application's own. The
// call is answered through `responder`, now or later, exactly once.
void handle_page_message(const CallTarget &target, Window &window, bool local_origin,
                         std::string_view message, const Responder &responder);

} // namespace shell
