/*
 * Parses a page message and routes it by "kind". "invoke" goes to the program's command handler,
 * but only for the local origin. "builtin" goes to run_builtin under the permission tables. Each
 * path, including every malformed message, ends in exactly one resolve or reject on the responder.
 */
#include "shell/page_call.hpp"

#include "shell/builtins.hpp"

#include <exception>

namespace shell {
namespace {

using Json = nlohmann::json;

// Returns null when the key is missing or not a string. The pointer points into `message`, so it
// is valid only while that JSON lives.
const std::string *string_field(const Json &message, std::string_view key) {
    auto found = message.find(key);
    if (found == message.end() || !found->is_string())
        return nullptr;
    return found->get_ptr<const std::string *>();
}

// Arguments default to an empty object; anything else but an object is refused.
bool take_args(const Json &message, Json &args) {
    auto found = message.find("args");
    if (found == message.end() || found->is_null()) {
        args = Json::object();
        return true;
    }
    if (!found->is_object())
        return false;
    args = *found;
    return true;
}

void invoke(const CallTarget &target, bool local_origin, const std::string &command, Json args,
            const Responder &responder) {
    // The program's commands are for the application's own page only.
    if (!local_origin) {
        responder.reject("command " + command + " not allowed for this page");
        return;
    }
    // state and pool are taken by address, which is valid because the CallTarget is fixed for the
    // application's lifetime.
    Invocation call{command, std::move(args), responder, &target.state, &target.pool};
    bool handled = false;
    // With no handler, every command ends as unknown.
    if (target.handler) {
        try {
            handled = target.handler(call);
        } catch (const std::exception &error) {
            responder.reject("command " + command + " failed: " + error.what());
            return;
        } catch (...) {
            responder.reject("command " + command + " failed");
            return;
        }
    }
    // A handler that returns false must not have answered, so this reject is the only answer.
    if (!handled)
        responder.reject(unknown_command_error(command));
}

} // namespace

void handle_page_message(const CallTarget &target, Window &window, bool local_origin,
                         std::string_view message, const Responder &responder) {
    // With exceptions off, invalid text parses to a discarded value. That value is not an object,
    // so it takes the malformed path below.
    Json parsed = Json::parse(message, nullptr, false);
    const std::string *kind = parsed.is_object() ? string_field(parsed, "kind") : nullptr;
    if (!kind) {
        responder.reject("malformed call of the shell");
        return;
    }
    Json args;
    if (*kind == "invoke") {
        const std::string *command = string_field(parsed, "command");
        if (!command) {
            responder.reject("malformed call of the shell");
            return;
        }
        if (!take_args(parsed, args)) {
            responder.reject("invalid args for command `" + *command + "`: expected an object");
            return;
        }
        invoke(target, local_origin, *command, std::move(args), responder);
        return;
    }
    if (*kind == "builtin") {
        const std::string *module = string_field(parsed, "module");
        const std::string *operation = string_field(parsed, "operation");
        if (!module || !operation) {
            responder.reject("malformed call of the shell");
            return;
        }
        if (!take_args(parsed, args)) {
            const std::string &label = window.settings().label;
            // A page that may not call the operation gets the same refusal it would get with valid
            // arguments. Only an allowed caller learns that its arguments are wrong.
            responder.reject(allowed(target.permissions, *module, *operation, label, local_origin)
                                 ? "invalid args for " + *module + "." + *operation +
                                       ": expected an object"
                                 : refusal_error(*module, *operation, label));
            return;
        }
        auto result = run_builtin(target.permissions, window, local_origin, target.window_labels,
                                  *module, *operation, args);
        if (result)
            responder.resolve(*result);
        else
            responder.reject(std::move(result.error()));
        return;
    }
    // A kind that is a string but neither "invoke" nor "builtin" is malformed.
    responder.reject("malformed call of the shell");
}

} // namespace shell
