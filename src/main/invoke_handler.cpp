/*
 * Routes a shell invocation to one of the three commands and returns false for any other name,
 * leaving it to other handlers. prepare is answered through the shell's pool with a closure that
 * holds its own reference to the state. status answers at once with a JSON copy. start reads three
 * arguments and answers null once the launch has been attempted.
 */
#include "main/invoke_handler.hpp"

namespace setup {

bool invoke_handler(const shell::Invocation &call) {
    return invoke_handler(call, CommandSeams{});
}

bool invoke_handler(const shell::Invocation &call, const CommandSeams &seams) {
    const std::string &name = call.command;
    if (name != "start" && name != "status" && name != "prepare")
        return false;

    // Arguments in order: the managed state first, then the page's own; the
    // first one missing or mistyped rejects the call before anything runs.
    auto shared = shell::managed_state<engine::Shared>(call);
    if (!shared) {
        call.responder.reject(shared.error());
        return true;
    }

    if (name == "prepare") {
        shell::answer_from_pool(call,
                                [shared = *shared]() -> std::expected<std::string, std::string> {
                                    auto info = prepare_blocking(shared);
                                    if (!info)
                                        return std::unexpected(info.error());
                                    return engine::to_json(*info);
                                });
        return true;
    }

    if (name == "status") {
        const engine::InstallStatus copy = status(**shared);
        call.responder.resolve_json(engine::to_json(copy));
        return true;
    }

    auto desktop = shell::arg<bool>(call, "desktop");
    if (!desktop) {
        call.responder.reject(desktop.error());
        return true;
    }
    auto autostart = shell::arg<bool>(call, "autostart");
    if (!autostart) {
        call.responder.reject(autostart.error());
        return true;
    }
    auto lang = shell::arg<std::string>(call, "lang");
    if (!lang) {
        call.responder.reject(lang.error());
        return true;
    }
    start(*shared, *desktop, *autostart, std::move(*lang), seams);
    // Resolves null whether a run was started, was already running or failed to launch; the
    // outcome reaches the page only through status.
    call.responder.resolve(nullptr);
    return true;
}

} // namespace setup
