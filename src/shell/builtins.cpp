/*
 * Carries out the built-in commands the page sends to a window. run_builtin first checks the
 * permission tables for the module, operation, window label and origin, and refuses with a message
 * naming all three. It then looks the operation up in a fixed table of window handlers, which act
 * on the Window or read from it and return JSON. Any other module, or any operation missing from
 * the table, gets a not-available message. query and action wrap plain lambdas into the common
 * handler shape, which takes the window, the known labels and the JSON arguments.
 */
#include "shell/builtins.hpp"

#include "shell/invocation.hpp"

#include <functional>
#include <map>
#include <utility>

namespace shell {
namespace {

using Json = nlohmann::json;
using Result = std::expected<Json, std::string>;
using Operation = std::function<Result(Window &, std::span<const std::string>, const Json &)>;

// Gives an object such as {"width": 800, "height": 600}.
Json to_json(PhysicalSize size) {
    return Json{{"width", size.width}, {"height", size.height}};
}

Json to_json(PhysicalPosition position) {
    return Json{{"x", position.x}, {"y", position.y}};
}

// An empty monitor name becomes null rather than "", and the work area nests its own position and
// size.
Json to_json(const Monitor &monitor) {
    return Json{
        {"name", monitor.name.empty() ? Json(nullptr) : Json(monitor.name)},
        {"position", to_json(monitor.position)},
        {"size", to_json(monitor.size)},
        {"workArea",
         {{"position", to_json(monitor.work_position)}, {"size", to_json(monitor.work_size)}}},
        {"scaleFactor", monitor.scale_factor},
    };
}

// Gives null when there is no monitor, e.g. when none is found at a point.
Json to_json(const std::optional<Monitor> &monitor) {
    return monitor ? to_json(*monitor) : Json(nullptr);
}

// Wraps a function that returns anything convertible to JSON; the labels and arguments are
// ignored.
template <class F> Operation query(F f) {
    return [f](Window &window, std::span<const std::string>, const Json &) -> Result {
        return Json(f(window));
    };
}

// For operations with no result: runs f and answers with null.
template <class F> Operation action(F f) {
    return [f](Window &window, std::span<const std::string>, const Json &) -> Result {
        f(window);
        return Json(nullptr);
    };
}

// What this shell carries of the window module: the operations the page uses
// and the read-only queries. Everything else granted is not available here.
const std::map<std::string, Operation, std::less<>> &window_operations() {
    // Built once, on the first call; std::less<> lets find take the operation as a string_view
    // without building a std::string.
    static const std::map<std::string, Operation, std::less<>> operations{
        {"show", action([](Window &w) { w.show(); })},
        {"close", action([](Window &w) { w.close(); })},
        {"minimize", action([](Window &w) { w.minimize(); })},
        {"start_dragging", action([](Window &w) { w.start_dragging(); })},
        {"internal_toggle_maximize", action([](Window &w) { w.toggle_maximize(); })},
        {"inner_size", query([](Window &w) { return to_json(w.inner_size()); })},
        {"outer_size", query([](Window &w) { return to_json(w.outer_size()); })},
        {"inner_position", query([](Window &w) { return to_json(w.inner_position()); })},
        {"outer_position", query([](Window &w) { return to_json(w.outer_position()); })},
        {"scale_factor", query([](Window &w) { return w.scale_factor(); })},
        {"current_monitor", query([](Window &w) { return to_json(w.current_monitor()); })},
        {"primary_monitor", query([](Window &w) { return to_json(w.primary_monitor()); })},
        {"available_monitors", query([](Window &w) {
             // Starts as an array, so that no monitors gives [] rather than null.
             Json list = Json::array();
             for (const auto &monitor : w.available_monitors())
                 list.push_back(to_json(monitor));
             return list;
         })},
        {"monitor_from_point",
         [](Window &w, std::span<const std::string>, const Json &args) -> Result {
             // Names the operation in the argument error messages.
             static constexpr std::string_view kName = "window.monitor_from_point";
             // x is checked first, and the error of the first bad coordinate is returned
             // unchanged.
             auto x = arg_of<double>(kName, args, "x");
             if (!x)
                 return std::unexpected(x.error());
             auto y = arg_of<double>(kName, args, "y");
             if (!y)
                 return std::unexpected(y.error());
             return to_json(w.monitor_from_point(*x, *y));
         }},
        {"cursor_position", query([](Window &w) { return to_json(w.cursor_position()); })},
        {"is_visible", query([](Window &w) { return w.is_visible(); })},
        {"is_focused", query([](Window &w) { return w.is_focused(); })},
        {"is_enabled", query([](Window &w) { return w.is_enabled(); })},
        {"is_minimized", query([](Window &w) { return w.is_minimized(); })},
        {"is_maximized", query([](Window &w) { return w.is_maximized(); })},
        {"is_fullscreen", query([](Window &w) { return w.is_fullscreen(); })},
        {"is_decorated", query([](Window &w) { return w.is_decorated(); })},
        {"is_resizable", query([](Window &w) { return w.is_resizable(); })},
        {"is_always_on_top", query([](Window &w) { return w.is_always_on_top(); })},
        {"is_maximizable", query([](Window &w) { return w.settings().maximizable; })},
        {"is_minimizable", query([](Window &w) { return w.settings().minimizable; })},
        {"is_closable", query([](Window &w) { return w.settings().closable; })},
        {"theme", query([](Window &w) { return w.theme() == Theme::dark ? "dark" : "light"; })},
        {"title", query([](Window &w) { return w.title(); })},
        {"get_all_windows",
         [](Window &, std::span<const std::string> labels, const Json &) -> Result {
             // Answers with the labels the caller passed in, copied into a JSON array of strings.
             return Json(std::vector<std::string>(labels.begin(), labels.end()));
         }},
        // Queries with no meaning on this system.
        {"activity_name", query([](Window &) { return nullptr; })},
        {"scene_identifier", query([](Window &) { return nullptr; })},
    };
    return operations;
}

} // namespace

// For example, module "window", operation "close" and label "main" give: window.close not allowed
// on window "main".
std::string refusal_error(std::string_view module, std::string_view operation,
                          std::string_view window_label) {
    return std::string(module) + "." + std::string(operation) + " not allowed on window \"" +
           std::string(window_label) + "\"";
}

// For example, module "dialog" and operation "open" give: dialog.open is not available in this
// shell.
std::string not_available_error(std::string_view module, std::string_view operation) {
    return std::string(module) + "." + std::string(operation) + " is not available in this shell";
}

std::expected<nlohmann::json, std::string>
run_builtin(const PermissionTables &tables, Window &window, bool local_origin,
            std::span<const std::string> labels, std::string_view module,
            std::string_view operation, const nlohmann::json &args) {
    // Permission is granted per window, so the check uses this window's label.
    const std::string &label = window.settings().label;
    // The check comes before the lookup, so a refused operation gets the refusal even when this
    // shell does not carry it.
    if (!allowed(tables, module, operation, label, local_origin))
        return std::unexpected(refusal_error(module, operation, label));
    // Only the window module has operations here; every other module falls through to the
    // not-available message.
    if (module == "window") {
        const auto &operations = window_operations();
        if (auto found = operations.find(operation); found != operations.end())
            return found->second(window, labels, args);
    }
    return std::unexpected(not_available_error(module, operation));
}

} // namespace shell
