/*
 * Gives the shell's error texts and typed access to a call's JSON arguments. find_arg separates a
 * missing key from a key of the wrong JSON type, and each arg_of specialisation checks the type
 * before it converts. answer_from_pool moves blocking work onto the pool and funnels both results
 * and failures into the call's shared Responder.
 */
#include "shell/invocation.hpp"

#include <exception>
#include <limits>
#include <utility>

namespace shell {
namespace {

// Gives the found type with its article, for the "found …" part of argument_type_error. Any value
// that is not one of the first five types is reported as an object.
std::string_view json_type_name(const nlohmann::json &value) {
    if (value.is_null())
        return "null";
    if (value.is_boolean())
        return "a boolean";
    if (value.is_number())
        return "a number";
    if (value.is_string())
        return "a string";
    if (value.is_array())
        return "an array";
    return "an object";
}

// The value under `key`, or the missing-argument error.
std::expected<const nlohmann::json *, std::string>
find_arg(std::string_view command, const nlohmann::json &args, std::string_view key) {
    // Arguments that are not an object, such as an array, get the missing-argument error rather
    // than a type error.
    if (args.is_object()) {
        auto found = args.find(key);
        if (found != args.end())
            return &*found;
    }
    return std::unexpected(missing_argument_error(command, key));
}

} // namespace

std::string unknown_command_error(std::string_view command) {
    return "command " + std::string(command) + " not found";
}

std::string missing_argument_error(std::string_view command, std::string_view key) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: the argument is missing";
}

std::string argument_type_error(std::string_view command, std::string_view key,
                                std::string_view expected, const nlohmann::json &found) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: expected " + std::string(expected) + ", found " + std::string(json_type_name(found));
}

template <>
std::expected<bool, std::string> arg_of<bool>(std::string_view command, const nlohmann::json &args,
                                              std::string_view key) {
    auto value = find_arg(command, args, key);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_boolean())
        return std::unexpected(argument_type_error(command, key, "a boolean", **value));
    return (*value)->get<bool>();
}

template <>
std::expected<std::string, std::string>
arg_of<std::string>(std::string_view command, const nlohmann::json &args, std::string_view key) {
    auto value = find_arg(command, args, key);
    if (!value)
        return std::unexpected(value.error());
    if (!(*value)->is_string())
        return std::unexpected(argument_type_error(command, key, "a string", **value));
    return (*value)->get<std::string>();
}

template <>
std::expected<std::int64_t, std::string>
arg_of<std::int64_t>(std::string_view command, const nlohmann::json &args, std::string_view key) {
    auto value = find_arg(command, args, key);
    if (!value)
        return std::unexpected(value.error());
    const auto &json = **value;
    // Names that take the GTK default window's place: `self` stays the ShellWindow instance that
    // the static callbacks below receive as their C user-data pointer.
    if (json.is_number_unsigned() &&
        json.get<std::uint64_t>() <=
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(json.get<std::uint64_t>());
    // is_number_integer is also true for unsigned values, so those are excluded to catch only
    // signed ones such as -5. Floats such as 1.0 are never accepted.
    if (json.is_number_integer() && !json.is_number_unsigned())
        return json.get<std::int64_t>();
    return std::unexpected(argument_type_error(command, key, "a 64-bit integer", json));
}

template <>
std::expected<std::uint64_t, std::string>
arg_of<std::uint64_t>(std::string_view command, const nlohmann::json &args, std::string_view key) {
    auto value = find_arg(command, args, key);
    if (!value)
        return std::unexpected(value.error());
    const auto &json = **value;
    if (json.is_number_unsigned())
        return json.get<std::uint64_t>();
    // A signed integer is accepted only when it is not negative: 7 becomes 7u, and -1 is a type
    // error.
    if (json.is_number_integer() && json.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(json.get<std::int64_t>());
    return std::unexpected(argument_type_error(command, key, "an unsigned 64-bit integer", json));
}

template <>
std::expected<double, std::string>
arg_of<double>(std::string_view command, const nlohmann::json &args, std::string_view key) {
    auto value = find_arg(command, args, key);
    if (!value)
        return std::unexpected(value.error());
    // Integers count as numbers too, so 3 gives 3.0. Unsigned values above 2^53 may lose
    // precision.
    if (!(*value)->is_number())
        return std::unexpected(argument_type_error(command, key, "a number", **value));
    return (*value)->get<double>();
}

template <>
std::expected<nlohmann::json, std::string>
arg_of<nlohmann::json>(std::string_view command, const nlohmann::json &args, std::string_view key) {
    auto value = find_arg(command, args, key);
    if (!value)
        return std::unexpected(value.error());
    // Null is refused here even though it is present, and the error reads "found null".
    if ((*value)->is_null())
        return std::unexpected(argument_type_error(command, key, "a value", **value));
    return **value;
}

void answer_from_pool(const Invocation &call,
                      std::function<std::expected<std::string, std::string>()> job) {
    // The copy shares the same call, so the lambda can answer after `call` is gone, and only the
    // first answer is delivered.
    Responder responder = call.responder;
    if (!call.pool) {
        responder.reject("the blocking pool is not available");
        return;
    }
    bool queued = call.pool->spawn([responder, job = std::move(job)] {
        // Every exception is caught inside the job, so none escapes onto the pool thread and the
        // call is still answered.
        try {
            auto result = job();
            if (result)
                responder.resolve_json(std::move(*result));
            else
                responder.reject(std::move(result.error()));
        } catch (const std::exception &error) {
            responder.reject(std::string("the blocking job failed: ") + error.what());
        } catch (...) {
            responder.reject("the blocking job failed");
        }
    });
    // A failed spawn leaves the call unanswered, so it is rejected here.
    if (!queued)
        responder.reject("the blocking pool could not start a thread");
}

} // namespace shell
