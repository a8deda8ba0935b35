// Calls of the page through the global script object, answered by the real
// shell: program commands, the shell's own errors, the grant check before every
// built-in operation, and the window queries.
#include "shell/builtins.hpp"
#include "shell_run.hpp"

#include <gtest/gtest.h>

namespace {

using shell_test::Json;
using shell_test::Options;
using shell_test::run_shell;

// name keys the call's outcome in the reported object. expression becomes the body of an async
// arrow in the page. expected is compared whole with the settled outcome.
struct Call {
    const char *name;
    const char *expression; // a promise, in the test page
    Json expected;          // {"ok": true, "value": ...} or {"ok": false, "error": ...}
};

// The outcome shape for a call whose promise is fulfilled with value.
Json resolves(Json value) {
    return Json{{"ok", true}, {"value", std::move(value)}};
}
// The outcome shape for a call whose promise is rejected with this error text.
Json rejects(std::string error) {
    return Json{{"ok", false}, {"error", std::move(error)}};
}

// A page that settles every call in order, reports the outcomes by name and closes.
std::string page_for(const std::vector<Call> &calls, std::string_view before_close = "") {
    // Each call runs inside an async arrow that is invoked at once, so a synchronous throw becomes
    // a rejection. Each call is also awaited before the next starts, so calls settle in their
    // listed order; the "counted" cases rely on this to see 1 and then 2.
    std::string body = std::string(shell_test::kScriptPrelude) + "const outcomes = {};\n";
    for (const Call &call : calls)
        body += "outcomes[" + Json(call.name).dump() + "] = await settle((async () => " +
                call.expression + ")());\n";
    // The page reports all outcomes once, runs any extra text, and then closes the window, which
    // is what lets run_shell finish.
    body += "await report(outcomes);\n";
    body += before_close;
    body += "await shell.window.close();\n";
    return body;
}

// Any files in options are replaced by the entry page and this test page, and exactly one report
// is expected back.
Json run_calls(const std::vector<Call> &calls, Options options = {}) {
    options.files = {shell_test::entry_page(), {"/test.js", page_for(calls)}};
    auto outcome = run_shell(options);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 0);
    if (outcome.reports.size() != 1) {
        ADD_FAILURE() << "no report; " << outcome.build_error.value_or("");
        // An empty object makes every later lookup yield null, so each call fails its expectation
        // instead of the test crashing on a missing report.
        return Json::object();
    }
    return outcome.reports[0];
}

// A call missing from the outcomes reads as null, which never equals an expected value, since
// resolves and rejects always build objects.
void expect_outcomes(const Json &outcomes, const std::vector<Call> &calls) {
    for (const Call &call : calls)
        EXPECT_EQ(outcomes.value(call.name, Json()), call.expected) << call.name;
}

// The cases show that arguments reach the handler intact, that state kept by the shell persists
// between calls in one run, that blocking work runs off the UI thread, and that JSON text written
// by the program keeps its key order.
TEST(ShellCommands, ReachTheHandlerWithTheirArgumentsAndSettleThePagesPromise) {
    const std::vector<Call> calls = {
        {"echo", R"(shell.invoke("echo", { text: "hi", n: 2, list: [true, null] }))",
         resolves({{"text", "hi"}, {"n", 2}, {"list", {true, nullptr}}})},
        {"no arguments", R"(shell.invoke("echo"))", resolves(Json::object())},
        {"error text", R"(shell.invoke("fail", { text: "network" }))", rejects("network")},
        {"typed", R"(shell.invoke("typed", { flag: true, label: "ru" }))",
         resolves({{"flag", true}, {"label", "ru"}})},
        {"managed state", R"(shell.invoke("counted"))", resolves(1)},
        {"managed state again", R"(shell.invoke("counted"))", resolves(2)},
        {"blocking pool", R"(shell.invoke("pooled"))", resolves({{"on_ui_thread", false}})},
        {"blocking pool error", R"(shell.invoke("pooled_failure"))", rejects("network")},
        // A JSON text written by the program reaches the page with its key order.
        {"key order",
         R"(shell.invoke("ordered").then((v) => [Object.keys(v), Object.keys(v.alpha)]))",
         resolves(Json::array({Json::array({"zeta", "alpha"}), Json::array({"b", "a"})}))},
    };
    expect_outcomes(run_calls(calls), calls);
}

// Command names must match exactly: a trailing space or a capital letter gives the unknown-command
// error. Arguments are checked in order, so "label" is reported only once "flag" is valid. A
// BigInt fails inside the page's JSON.stringify, and its TypeError text is what the page receives.
TEST(ShellCommands, TheShellRejectsWhatTheHandlerCannotTake) {
    const std::vector<Call> calls = {
        {"unknown", R"(shell.invoke("prepare "))",
         rejects(shell::unknown_command_error("prepare "))},
        {"letter case", R"(shell.invoke("Echo"))", rejects(shell::unknown_command_error("Echo"))},
        {"missing argument", R"(shell.invoke("typed", { label: "en" }))",
         rejects(shell::missing_argument_error("typed", "flag"))},
        {"null argument", R"(shell.invoke("typed", { flag: null, label: "en" }))",
         rejects(shell::argument_type_error("typed", "flag", "a boolean", nullptr))},
        {"mistyped argument", R"(shell.invoke("typed", { flag: "yes", label: "en" }))",
         rejects(shell::argument_type_error("typed", "flag", "a boolean", "yes"))},
        {"second argument", R"(shell.invoke("typed", { flag: false, label: 3 }))",
         rejects(shell::argument_type_error("typed", "label", "a string", 3))},
        {"arguments not an object", R"(shell.invoke("echo", [1, 2]))",
         rejects("invalid args for command `echo`: expected an object")},
        {"unmanaged state", R"(shell.invoke("unmanaged"))",
         rejects("command unmanaged: the state it needs is not managed by the shell")},
        {"handler throws", R"(shell.invoke("throws"))",
         rejects("command throws failed: handler broke")},
        {"never answered", R"(shell.invoke("dropped"))",
         rejects("the command ended without an answer")},
        {"blocking job throws", R"(shell.invoke("pooled_throw"))",
         rejects("the blocking job failed: worker broke")},
        {"not serialisable", R"(shell.invoke("echo", { n: 1n }))",
         rejects("TypeError: JSON.stringify cannot serialize BigInt.")},
    };
    // The whole list runs in one page and one shell run.
    expect_outcomes(run_calls(calls), calls);
}

TEST(ShellCommands, BuiltInOperationsAreCheckedAgainstTheGrantTable) {
    using shell::not_available_error;
    using shell::refusal_error;
    // The main window's grants allow only some operations, and a refused one is refused before its
    // arguments are read: set_size with a bare 5 gets the refusal, not an argument error. A
    // granted operation that the shell does not carry answers not_available_error. Sizes come in
    // physical pixels, so dividing by devicePixelRatio gives the logical 460 by 600. "not
    // maximised by it" must follow the toggle, which resolves but leaves a window that is not
    // maximizable unmaximised.
    const std::vector<Call> calls = {
        {"hide", R"(shell.builtin("window", "hide"))",
         rejects(refusal_error("window", "hide", "main"))},
        {"maximize", R"(shell.builtin("window", "maximize"))",
         rejects(refusal_error("window", "maximize", "main"))},
        {"set_title", R"(shell.builtin("window", "set_title", { value: "x" }))",
         rejects(refusal_error("window", "set_title", "main"))},
        {"set_size", R"(shell.builtin("window", "set_size", { value: 5 }))",
         rejects(refusal_error("window", "set_size", "main"))},
        {"refused before its arguments are read", R"(shell.builtin("window", "set_size", 5))",
         rejects(refusal_error("window", "set_size", "main"))},
        {"create_webview", R"(shell.builtin("webview", "create_webview"))",
         rejects(refusal_error("webview", "create_webview", "main"))},
        {"exit", R"(shell.builtin("app", "exit"))", rejects(refusal_error("app", "exit", "main"))},
        {"unknown module", R"(shell.builtin("fs", "read_file"))",
         rejects(refusal_error("fs", "read_file", "main"))},
        {"granted, not carried", R"(shell.builtin("app", "version"))",
         rejects(not_available_error("app", "version"))},
        {"granted path operation", R"(shell.builtin("path", "join"))",
         rejects(not_available_error("path", "join"))},
        {"show", R"(shell.window.show())", resolves(nullptr)},
        // Physical pixels: the logical 460 × 600 at the display's scale.
        {"inner_size", R"(shell.builtin("window", "inner_size").then((size) =>
             [size.width / devicePixelRatio, size.height / devicePixelRatio]))",
         resolves({460, 600})},
        {"outer_size", R"(shell.builtin("window", "outer_size").then((size) =>
             [size.width / devicePixelRatio, size.height / devicePixelRatio]))",
         resolves({460, 600})},
        {"title", R"(shell.builtin("window", "title"))", resolves("Talvoran")},
        {"is_visible", R"(shell.builtin("window", "is_visible"))", resolves(true)},
        {"is_decorated", R"(shell.builtin("window", "is_decorated"))", resolves(false)},
        {"is_resizable", R"(shell.builtin("window", "is_resizable"))", resolves(false)},
        {"is_maximizable", R"(shell.builtin("window", "is_maximizable"))", resolves(false)},
        {"is_minimizable", R"(shell.builtin("window", "is_minimizable"))", resolves(true)},
        {"is_closable", R"(shell.builtin("window", "is_closable"))", resolves(true)},
        {"scale_factor",
         R"(shell.builtin("window", "scale_factor").then((f) => f === devicePixelRatio))",
         resolves(true)},
        {"get_all_windows", R"(shell.builtin("window", "get_all_windows"))", resolves({"main"})},
        {"activity_name", R"(shell.builtin("window", "activity_name"))", resolves(nullptr)},
        {"toggle maximize", R"(shell.builtin("window", "internal_toggle_maximize"))",
         resolves(nullptr)},
        {"not maximised by it", R"(shell.builtin("window", "is_maximized"))", resolves(false)},
        {"monitor_from_point without a point", R"(shell.builtin("window", "monitor_from_point"))",
         rejects(shell::missing_argument_error("window.monitor_from_point", "x"))},
        {"monitor_from_point outside",
         R"(shell.builtin("window", "monitor_from_point", { x: -5, y: 1 }))", resolves(nullptr)},
        {"minimize", R"(shell.window.minimize())", resolves(nullptr)},
        // The program's commands need no grant.
        {"command", R"(shell.invoke("echo", { a: 1 }))", resolves({{"a", 1}})},
    };
    expect_outcomes(run_calls(calls), calls);
}

// The list holds the read-only queries. Only their success is checked for every one, and a few
// values are checked afterwards against each other and against the page's own view of the screen.
TEST(ShellCommands, EveryReadOnlyWindowQueryOfTheDefaultSetAnswers) {
    const char *const queries[] = {"activity_name",   "available_monitors",
                                   "current_monitor", "cursor_position",
                                   "get_all_windows", "inner_position",
                                   "inner_size",      "is_always_on_top",
                                   "is_closable",     "is_decorated",
                                   "is_enabled",      "is_focused",
                                   "is_fullscreen",   "is_maximizable",
                                   "is_maximized",    "is_minimizable",
                                   "is_minimized",    "is_resizable",
                                   "is_visible",      "outer_position",
                                   "outer_size",      "primary_monitor",
                                   "scale_factor",    "scene_identifier",
                                   "theme",           "title"};
    // Each Call keeps a pointer into expressions, so that vector is filled completely before any
    // pointer is taken. If it grew afterwards, the stored strings could move.
    std::vector<Call> calls;
    std::vector<std::string> expressions;
    for (const char *query : queries)
        expressions.push_back("shell.builtin(\"window\", \"" + std::string(query) + "\")");
    for (std::size_t i = 0; i < expressions.size(); ++i)
        calls.push_back({queries[i], expressions[i].c_str(), Json()});
    // Asked only after show has resolved, so the point falls on a shown window's monitor.
    calls.push_back({"monitor_from_point", R"(shell.window.show().then(() =>
        shell.builtin("window", "monitor_from_point", { x: 10, y: 10 })))",
                     Json()});
    // The page's own screen size converted to physical pixels, to compare with the size the
    // primary monitor reports.
    calls.push_back({"screen", R"(Promise.resolve({ width: screen.width * devicePixelRatio,
        height: screen.height * devicePixelRatio }))",
                     Json()});
    // inner_position is asked a second time after show, by which point the window has been placed.
    calls.push_back(
        {"inner_position when shown", R"(shell.builtin("window", "inner_position"))", Json()});
    Json outcomes = run_calls(calls);
    for (const Call &call : calls) {
        const Json &outcome = outcomes.value(call.name, Json());
        EXPECT_EQ(outcome.value("ok", false), true) << call.name << ": " << outcome.dump();
    }
    // With one monitor, the primary, the available list and the monitor at (10, 10) must all be
    // the same object.
    const Json monitor = outcomes["primary_monitor"]["value"];
    ASSERT_TRUE(monitor.is_object()) << outcomes["primary_monitor"];
    EXPECT_EQ(monitor["size"], outcomes["screen"]["value"]) << "the screen the page sees";
    EXPECT_EQ(outcomes["available_monitors"]["value"], Json::array({monitor}));
    EXPECT_EQ(outcomes["monitor_from_point"]["value"], monitor);
    const Json work = monitor["workArea"];
    // A centred window sits at work position plus half the spare room, using integer division. For
    // example, a work area at x 0 and 1920 wide, holding an inner width of 920, gives x = 0 +
    // (1920 − 920) / 2 = 500.
    EXPECT_EQ(outcomes["inner_position when shown"]["value"],
              (Json{{"x", work["position"]["x"].get<int>() +
                              (work["size"]["width"].get<int>() -
                               outcomes["inner_size"]["value"]["width"].get<int>()) /
                                  2},
                    {"y", work["position"]["y"].get<int>() +
                              (work["size"]["height"].get<int>() -
                               outcomes["inner_size"]["value"]["height"].get<int>()) /
                                  2}}))
        << "centred";
    EXPECT_EQ(outcomes["theme"]["value"], "light");
    // The plain is_visible query is listed before show, so it runs while the window is still
    // hidden.
    EXPECT_EQ(outcomes["is_visible"]["value"], false) << "asked before the page showed it";
}

// Grants are looked up by window label, so a window renamed away from "main" is refused every
// built-in operation, while the program's commands still answer.
TEST(ShellCommands, AWindowWithAnotherLabelGetsNoBuiltInOperation) {
    const std::vector<Call> calls = {
        {"show", R"(shell.window.show())",
         rejects(shell::refusal_error("window", "show", "other"))},
        {"inner_size", R"(shell.builtin("window", "inner_size"))",
         rejects(shell::refusal_error("window", "inner_size", "other"))},
        {"command", R"(shell.invoke("echo", { a: 1 }))", resolves({{"a", 1}})},
    };
    Options options;
    // Only the first window is renamed, and this happens before the shell runs.
    options.adjust = [](shell::AppContext &context) { context.windows[0].label = "other"; };
    // close is refused as well, so the test ends the window from outside.
    options.files = {shell_test::entry_page(), {"/test.js", page_for(calls, R"js(
await report(await settle(shell.window.close()));
await shell.invoke("close_from_outside");
)js")}};
    auto outcome = run_shell(options);
    EXPECT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 0);
    // The first report holds the calls' outcomes, and the second holds the refused close.
    ASSERT_EQ(outcome.reports.size(), 2u) << outcome.build_error.value_or("");
    expect_outcomes(outcome.reports[0], calls);
    EXPECT_EQ(outcome.reports[1], rejects(shell::refusal_error("window", "close", "other")));
}

} // namespace
