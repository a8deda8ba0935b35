// One command call of the page as the program's command handler receives it.
#pragma once

#include "shell/blocking_pool.hpp"
#include "shell/responder.hpp"
#include "shell/state.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace shell {

struct Invocation {
    std::string command;
    nlohmann::json args; // always a JSON object
    Responder responder;
    const ManagedState *state = nullptr;
    BlockingPool *pool = nullptr;
};

// Returns false when it does not know the command; it must not have answered
// then, and the shell rejects the call with its unknown-command error.
using CommandHandler = std::function<bool(const Invocation &)>;

// The shell's error texts, so that handlers and tests use the same words.
std::string unknown_command_error(std::string_view command);
std::string missing_argument_error(std::string_view command, std::string_view key);
std::string argument_type_error(std::string_view command, std::string_view key,
                                std::string_view expected, const nlohmann::json &found);

// The argument `key` of a call's JSON object as T, or the shell's argument
// error when it is missing or of another JSON type (null included). T: bool,
// std::string, std::int64_t, std::uint64_t, double, or nlohmann::json (any
// value but null).
template <class T>
std::expected<T, std::string> arg_of(std::string_view command, const nlohmann::json &args,
                                     std::string_view key);

template <class T> std::expected<T, std::string> arg(const Invocation &call, std::string_view key) {
    return arg_of<T>(call.command, call.args, key);
}

// The managed value of type T (the `state` argument), or the shell's error
// when none is managed.
template <class T>
std::expected<std::shared_ptr<T>, std::string> managed_state(const Invocation &call) {
    if (call.state)
        if (auto value = call.state->get<T>())
            return value;
    return std::unexpected("command " + call.command +
                           ": the state it needs is not managed by the shell");
}

// Runs `job` on the shell's blocking pool and answers the call with what it
// gives: a JSON text, or an error text. A job that throws, or a pool that cannot
// take it, rejects the call with the shell's description of that.
void answer_from_pool(const Invocation &call,
                      std::function<std::expected<std::string, std::string>()> job);

} // namespace shell
