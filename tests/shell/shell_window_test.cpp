// The real window under a display: hidden until the page shows it, its size
// and frame, the page's policy, the user's languages, and the end of the
// process when the window closes.
#include "shell_run.hpp"

#include <gtest/gtest.h>

namespace {

using shell_test::Json;
using shell_test::kScriptPrelude;
using shell_test::Options;
using shell_test::run_shell;
using shell_test::TestFile;

// Each test script is loaded as a module by the entry page, so the prelude's `shell`, `settle` and
// `report` are defined before the body, and the body may use top-level `await`.
std::string script(std::string_view body) {
    return std::string(kScriptPrelude) + std::string(body);
}

// Probes the window from inside the child before and after the page calls show, then checks its
// size, its lack of frame and decoration, its title, and its centring in the monitor's work area.
TEST(ShellWindow, StaysHiddenUntilThePageShowsItThenIs460By600WithoutFrame) {
    Options options;
    // `entry_page()` defaults to "/test.js" and drops the leading slash, so the page's module
    // script resolves to the second file here.
    options.files = {shell_test::entry_page(), {"/test.js", script(R"js(
const before = await shell.invoke("probe");
const shown = await settle(shell.window.show());
const after = await shell.invoke("probe");
await report({ before, shown, after, inner: [window.innerWidth, window.innerHeight] });
await shell.window.close();
)js")}};
    // The page closes the window itself, so a finished child with status 0 means the shell ended
    // on the close, not on the time limit.
    auto outcome = run_shell(options);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 0);
    // With no report, the child's build error, if any, is printed to explain why.
    ASSERT_EQ(outcome.reports.size(), 1u) << outcome.build_error.value_or("");
    const Json &report = outcome.reports[0];

    const Json &before = report["before"];
    EXPECT_TRUE(before["exists"]);
    // Realized but neither visible nor viewable: the GDK window exists before the page asks to
    // show it.
    EXPECT_TRUE(before["realized"]) << "the native window exists while hidden";
    EXPECT_FALSE(before["visible"]);
    EXPECT_FALSE(before["viewable"]);

    // `settle` turns the fulfilled show promise into {ok: true, value}; show resolves with null.
    EXPECT_EQ(report["shown"], (Json{{"ok", true}, {"value", nullptr}}));
    const Json &after = report["after"];
    EXPECT_TRUE(after["visible"]);
    EXPECT_TRUE(after["viewable"]);
    EXPECT_EQ(after["width"], 460);
    EXPECT_EQ(after["height"], 600);
    // Frame extents equal to the client size mean the window manager drew nothing around it.
    EXPECT_EQ(after["frame"], (Json{{"width", 460}, {"height", 600}})) << "no frame around it";
    EXPECT_FALSE(after["decorated"]);
    EXPECT_FALSE(after["resizable"]);
    EXPECT_FALSE(after["skip_taskbar"]);
    EXPECT_EQ(after["title"], "Talvoran");
    const Json &monitor = after["monitor"];
    // Centring uses integer division: a work area at x 0 that is 1920 wide gives 0 + (1920 − 460)
    // / 2 = 730.
    EXPECT_EQ(after["x"], monitor["x"].get<int>() + (monitor["width"].get<int>() - 460) / 2);
    EXPECT_EQ(after["y"], monitor["y"].get<int>() + (monitor["height"].get<int>() - 600) / 2);
    // The page's viewport must match the window, so no toolbar or border takes space inside it.
    EXPECT_EQ(report["inner"], (Json{460, 600})) << "the page is laid out at the window's size";
}

// The expected icon size is not hard-coded; it is read from a context built in the parent, and
// compared to the icon GTK reports on the child's window.
TEST(ShellWindow, CarriesTheDefaultWindowIcon) {
    std::optional<shell::Icon> icon;
    Options options;
    options.files = {shell_test::entry_page(), {"/test.js", script(R"js(
await report(await shell.invoke("probe"));
await shell.window.close();
)js")}};
    auto outcome = run_shell(options);
    ASSERT_EQ(outcome.reports.size(), 1u) << outcome.build_error.value_or("");
    // An asset provider with no files still yields a context here, and its icon is the one checked
    // against the child's window.
    auto context = config::build_app_context(assets::AssetProvider({}));
    ASSERT_TRUE(context);
    ASSERT_TRUE(context->default_window_icon) << "the program's icon loads";
    EXPECT_EQ(outcome.reports[0]["icon"], (Json{{"width", context->default_window_icon->width},
                                                {"height", context->default_window_icon->height}}));
}

// Checks that the served policy blocks inline script while classic scripts from the page's origin
// and chained module imports still run.
TEST(ShellWindow, PolicyStopsInlineScriptsWhileTheModuleScriptsRun) {
    Options options;
    // The order matters: early.js runs first and installs the violation listener before the inline
    // script is blocked, so the blocked script is recorded.
    options.files = {{"/index.html", R"html(<!doctype html><html><head><meta charset="utf-8">
<script src="early.js"></script>
<script>window.inlineRan = true;</script>
<script type="module" src="test.js"></script>
</head><body></body></html>)html"},
                     {"/early.js", R"js(
window.earlyRan = true;
window.violations = [];
document.addEventListener("securitypolicyviolation", (event) =>
  window.violations.push(event.effectiveDirective));
)js"},
                     {"/lib.js", "export const imported = 42;\n"},
                     {"/test.js", script(R"js(
import { imported } from "./lib.js";
await report({
  early: window.earlyRan === true,
  inline: window.inlineRan === true,
  imported,
  violations: window.violations,
  origin: location.origin,
});
await shell.window.close();
)js")}};
    auto outcome = run_shell(options);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 0);
    ASSERT_EQ(outcome.reports.size(), 1u) << outcome.build_error.value_or("");
    const Json &report = outcome.reports[0];
    EXPECT_TRUE(report["early"]) << "a classic script of the page's own origin runs";
    EXPECT_FALSE(report["inline"]) << "the policy header reached the web view";
    EXPECT_EQ(report["imported"], 42) << "module scripts load each other";
    // Exactly one violation is expected: the one inline script element.
    EXPECT_EQ(report["violations"], (Json{"script-src-elem"}));
    // The pages are served from the shell's own scheme, so this is the origin every page sees.
    EXPECT_EQ(report["origin"], "talvoran://localhost");
}

// The first entry of LANGUAGE becomes the page's language, with the underscore turned into a
// hyphen and any codeset dropped: "de_AT.UTF-8:fr" gives "de-AT".
TEST(ShellWindow, TellsThePageTheUsersLanguage) {
    struct Case {
        const char *language;
        const char *expected;
    };
    for (const Case &c : {Case{"de_AT.UTF-8:fr", "de-AT"}, Case{"pt_BR", "pt-BR"}}) {
        Options options;
        // LC_ALL is removed so an inherited value cannot override what LANGUAGE and LANG set in
        // the child.
        options.env = {{"LANGUAGE", c.language}, {"LC_ALL", std::nullopt}, {"LANG", "C.UTF-8"}};
        options.files = {shell_test::entry_page(), {"/test.js", script(R"js(
await report({ languages: navigator.languages, language: navigator.language });
await shell.window.close();
)js")}};
        auto outcome = run_shell(options);
        ASSERT_EQ(outcome.reports.size(), 1u) << c.language;
        EXPECT_EQ(outcome.reports[0]["language"], c.expected) << c.language;
        EXPECT_EQ(outcome.reports[0]["languages"][0], c.expected) << c.language;
    }
}

// Three ways of closing must each end the child with status 0; the report after the close may or
// may not arrive, so only the first report is checked.
TEST(ShellWindow, ClosingTheWindowEndsTheProcessWithStatusZero) {
    struct Case {
        const char *how;
        const char *close;
    };
    for (const Case &c :
         {Case{"the page closes it", "await shell.window.close();"},
          Case{"the system closes it", R"js(await shell.invoke("close_from_outside");)js"},
          Case{"closed while hidden", R"js(await shell.window.close();)js"}}) {
        Options options;
        // Every case but the hidden one shows the window before closing it.
        bool show = std::string_view(c.how) != "closed while hidden";
        // For the system case the script reads: show, report 'closing', invoke close_from_outside,
        // report 'still running', each line awaited.
        options.files = {
            shell_test::entry_page(),
            {"/test.js", script(std::string(show ? "await shell.window.show();\n" : "") +
                                "await report('closing');\n" + c.close +
                                "\nawait report('still running');\n")}};
        auto outcome = run_shell(options);
        ASSERT_TRUE(outcome.finished) << c.how;
        EXPECT_EQ(outcome.exit_status, 0) << c.how;
        ASSERT_GE(outcome.reports.size(), 1u) << c.how;
        EXPECT_EQ(outcome.reports[0], "closing") << c.how;
        // run_child writes a build_error and exits with 3 only if build_and_run returns, so status
        // 0 with no build_error means the close ended the process before that.
        EXPECT_FALSE(outcome.build_error) << c.how;
    }
}

// Runs xdotool with `args` without blocking the UI loop; `done` runs when it has ended.
void xdotool(std::vector<std::string> args, std::function<void()> done) {
    // argv points into `args`, which lives until this function returns, past the spawn call that
    // reads it.
    args.insert(args.begin(), "xdotool");
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    GPid pid{};
    GError *error = nullptr;
    // The child is not reaped automatically, because the child watch below needs its pid to report
    // when it ends.
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, &error)) {
        // On a spawn failure `done` never runs, so whatever waits on it stays unanswered until the
        // time limit.
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return;
    }
    // `done` goes to the heap because the watch fires later on the main loop; the watch callback
    // runs it once, then deletes it.
    auto *callback = new std::function<void()>(std::move(done));
    g_child_watch_add(
        pid,
        [](GPid child, gint, gpointer data) {
            g_spawn_close_pid(child);
            auto *work = static_cast<std::function<void()> *>(data);
            (*work)();
            delete work;
        },
        callback);
}

// The window's position as GTK reports it, as a JSON pair [x, y].
Json window_position() {
    int x = 0;
    int y = 0;
    gtk_window_get_position(shell_test::shell_window(), &x, &y);
    return Json{x, y};
}

// A press on a drag region, then a move of the pointer by 40 × 30 while the
// button is held, then the release. The page's own listener tells when the
// press has reached it: the shell's drag-region handler, which listens before
// the page, has asked to start the move by then.
shell::CommandHandler drag_commands() {
    return [](const shell::Invocation &call) -> bool {
        if (call.command == "press_at") {
            int x = 0;
            int y = 0;
            // Page coordinates become screen coordinates by adding the window's origin: origin
            // (730, 240) with x 300, y 30 presses at (1030, 270).
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(shell_test::shell_window())), &x,
                                  &y);
            x += call.args.value("x", 0);
            y += call.args.value("y", 0);
            // The press is answered at once; the page learns that the press arrived from its own
            // mousedown listener, not from xdotool ending.
            xdotool({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"}, [] {});
            call.responder.resolve(nullptr);
            return true;
        }
        if (call.command == "move_and_release") {
            Json before = window_position();
            // The responder is copied so the answer can be sent after this handler has returned,
            // once xdotool has finished moving and releasing.
            shell::Responder responder = call.responder;
            // "--" ends xdotool's option parsing before the relative offsets.
            xdotool({"mousemove_relative", "--", "40", "30", "mouseup", "1"}, [responder, before] {
                responder.resolve(Json{{"before", before}, {"after", window_position()}});
            });
            return true;
        }
        return false;
    };
}

// The button spans x 10–90 and y 10–50 in the 60-pixel header, so a press at (50, 30) lands on the
// button and one at (300, 30) lands on the header itself.
TEST(ShellWindow, APressOnADragRegionMovesTheWindowAPressOnItsChildDoesNot) {
    Options options;
    options.extra_commands = drag_commands();
    options.files = {{"/index.html", R"html(<!doctype html><html><head><meta charset="utf-8">
<style>body { margin: 0 } header { height: 60px; background: #ccc }
button { margin: 10px; width: 80px; height: 40px }</style>
<script type="module" src="test.js"></script></head>
<body><header data-shell-drag-region><button>b</button></header></body></html>)html"},
                     {"/test.js", script(R"js(
const header = document.querySelector("header");
const button = document.querySelector("button");
const moved = (target, x, y) => new Promise((resolve) => {
  target.addEventListener("mousedown", (event) => {
    if (event.target === target) shell.invoke("move_and_release").then(resolve);
  }, { once: true });
  shell.invoke("press_at", { x, y });
});
await shell.window.show();
const onChild = await moved(button, 50, 30);
const onRegion = await moved(header, 300, 30);
await report({ onChild, onRegion });
await shell.window.close();
)js")}};
    auto outcome = run_shell(options);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 0);
    ASSERT_EQ(outcome.reports.size(), 1u) << outcome.build_error.value_or("");
    const Json &child = outcome.reports[0]["onChild"];
    // A press on a child element of the drag region must leave the window where it was.
    EXPECT_EQ(child["after"], child["before"]) << "a press on the button inside does not drag";
    const Json &region = outcome.reports[0]["onRegion"];
    // A drag on the region itself moves the window by exactly the pointer's 40 × 30 move.
    EXPECT_EQ(region["after"][0].get<int>() - region["before"][0].get<int>(), 40);
    EXPECT_EQ(region["after"][1].get<int>() - region["before"][1].get<int>(), 30);
}

// A desktop settings portal on a bus of the test's own, in the child process.
struct FakePortal {
    bool read_one = true; // portals before ReadOne offer Read alone
    // The value served for the appearance colour scheme; the test below starts at 1 for dark and
    // changes it to 2, expecting light.
    guint32 colour_scheme = 0;
    // The session bus connection opened by start; it is null until then and is used by change.
    GDBusConnection *bus = nullptr;

    static constexpr const char *kInterface = "org.freedesktop.portal.Settings";

    // Starts a session bus, owns the portal's name on it and serves the settings.
    void start() {
        // The daemon runs in the foreground and prints its address on stdout, which is read back
        // through the pipe.
        gchar *argv[] = {const_cast<gchar *>("dbus-daemon"), const_cast<gchar *>("--session"),
                         const_cast<gchar *>("--nofork"), const_cast<gchar *>("--print-address"),
                         nullptr};
        gint out = -1;
        GError *error = nullptr;
        if (!g_spawn_async_with_pipes(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                      nullptr, nullptr, &out, nullptr, &error))
            fail(error);
        std::string address;
        char c = 0;
        // The address is read one byte at a time up to the first newline, so nothing past the
        // address line is consumed.
        while (read(out, &c, 1) == 1 && c != '\n')
            address += c;
        // The address is exported before connecting, and start runs in before_run, so both this
        // connection and the shell built afterwards reach this daemon.
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!bus)
            fail(error);
        // The interface offers ReadOne only when read_one is set; Read and the SettingChanged
        // signal are always present.
        std::string xml = std::string("<node><interface name='") + kInterface + "'>" +
                          (read_one ? "<method name='ReadOne'><arg type='s' direction='in'/>"
                                      "<arg type='s' direction='in'/>"
                                      "<arg type='v' direction='out'/></method>"
                                    : "") +
                          "<method name='Read'><arg type='s' direction='in'/>"
                          "<arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
                          "<signal name='SettingChanged'><arg type='s'/><arg type='s'/>"
                          "<arg type='v'/></signal></interface></node>";
        GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
        if (!node)
            fail(error);
        // The vtable is static and `this` is the user data, so the FakePortal object must outlive
        // the registration.
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        if (!g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                               node->interfaces[0], &vtable, this, nullptr, &error))
            fail(error);
        // Owning the portal's well-known name lets clients find the object at the desktop path;
        // flags 0 asks for no special queueing or replacement behaviour.
        GVariant *owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!owned)
            fail(error);
        g_variant_unref(owned);
    }

    // The new value is stored before the signal goes out, so a client that reads again after the
    // signal gets the same value.
    void change(guint32 value) {
        colour_scheme = value;
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop", kInterface,
                                      "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                    "color-scheme", g_variant_new_uint32(value)),
                                      nullptr);
    }

    [[noreturn]] static void fail(GError *error) {
        std::fprintf(stderr, "fake portal: %s\n", error ? error->message : "?");
        // Exiting with 6 makes a portal failure show in the test as a child status other than 0.
        _exit(6);
    }

    // Read and ReadOne both arrive here with the same (namespace, key) arguments; any setting
    // other than the appearance colour scheme is answered NotFound.
    static void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *,
                        const gchar *method, GVariant *parameters,
                        GDBusMethodInvocation *invocation, gpointer data) {
        auto *portal = static_cast<FakePortal *>(data);
        const gchar *space = nullptr;
        const gchar *key = nullptr;
        g_variant_get(parameters, "(&s&s)", &space, &key);
        if (g_strcmp0(space, "org.freedesktop.appearance") != 0 ||
            g_strcmp0(key, "color-scheme") != 0) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
            return;
        }
        GVariant *value = g_variant_new_uint32(portal->colour_scheme);
        // Read wraps the value in one more variant than ReadOne.
        if (g_strcmp0(method, "Read") == 0)
            value = g_variant_new_variant(value);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    }
};

TEST(ShellWindow, FollowsTheDesktopsColourSchemeWhileItRuns) {
    for (bool read_one : {true, false}) {
        SCOPED_TRACE(read_one ? "ReadOne" : "Read only");
        // Heap-allocated because the lambdas and the D-Bus registration in the child hold the
        // pointer for the child's whole life; the child never returns from run_child, and the
        // parent frees its own copy after the run.
        auto *portal = new FakePortal{read_one, 1}; // dark; lives as long as the child
        Options options;
        options.before_run = [portal] { portal->start(); };
        // Extra commands are asked before the test commands, so desktop_scheme is handled here and
        // everything else falls through.
        options.extra_commands = [portal](const shell::Invocation &call) {
            if (call.command != "desktop_scheme")
                return false;
            // The page sends 2, so the portal announces the light scheme and the page's media
            // query should follow.
            portal->change(call.args.value("value", 0u));
            call.responder.resolve(nullptr);
            return true;
        };
        options.files = {shell_test::entry_page(), {"/test.js", script(R"js(
const dark = matchMedia("(prefers-color-scheme: dark)");
const becomes = (wanted) => dark.matches === wanted ? Promise.resolve(true) :
  new Promise((resolve) => {
    dark.addEventListener("change", () => { if (dark.matches === wanted) resolve(true); });
    setTimeout(() => resolve(false), 60000);
  });
const darkAtFirst = await becomes(true);
const themeDark = await shell.builtin("window", "theme");
await shell.invoke("desktop_scheme", { value: 2 });
const lightLater = await becomes(false);
const themeLight = await shell.builtin("window", "theme");
await report({ darkAtFirst, themeDark, lightLater, themeLight });
await shell.window.close();
)js")}};
        auto outcome = run_shell(options);
        delete portal;
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.exit_status, 0);
        ASSERT_EQ(outcome.reports.size(), 1u) << outcome.build_error.value_or("");
        // Both the media query and the shell's own theme answer must switch from dark to light.
        EXPECT_EQ(outcome.reports[0], (Json{{"darkAtFirst", true},
                                            {"themeDark", "dark"},
                                            {"lightLater", true},
                                            {"themeLight", "light"}}));
    }
}

// A navigation to a foreign address is refused and the page stays on index.html; one to the
// application's own page goes through and runs its script.
TEST(ShellWindow, ShowsOnlyTheApplicationsOwnPages) {
    Options options;
    options.files = {shell_test::entry_page(),
                     {"/test.js", script(R"js(
location.href = "about:blank";
await new Promise((resolve) => setTimeout(resolve, 300));
await report(location.href);
location.href = "second.html";
)js")},
                     {"/second.html", R"html(<!doctype html><html><head>
<script type="module" src="second.js"></script></head><body></body></html>)html"},
                     {"/second.js", script(R"js(
await report(location.href);
await shell.window.close();
)js")}};
    auto outcome = run_shell(options);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.reports, (std::vector<Json>{"talvoran://localhost/index.html",
                                                  "talvoran://localhost/second.html"}))
        << "a foreign address is refused, one of the application's own opens";
}

TEST(ShellWindow, ARequestNothingAnswersGetsNotFound) {
    Options options;
    // Without an entry page the serving rules have nothing to fall back to.
    options.adjust = [](shell::AppContext &context) { context.windows[0].url = "main.html"; };
    options.files = {{"/main.html", R"html(<!doctype html><html><head>
<script type="module" src="test.js"></script></head><body></body></html>)html"},
                     {"/test.js", script(R"js(
const load = (src) => new Promise((resolve) => {
  const element = document.createElement("script");
  element.src = src;
  element.onload = () => resolve("loaded");
  element.onerror = () => resolve("not found");
  document.head.append(element);
});
await report([await load("present.js"), await load("missing.js")]);
await shell.window.close();
)js")},
                     {"/present.js", "window.present = true;\n"}};
    auto outcome = run_shell(options);
    ASSERT_TRUE(outcome.finished);
    ASSERT_EQ(outcome.reports.size(), 1u) << outcome.build_error.value_or("");
    // The file that is present loads; the one nothing serves fails with an error event.
    EXPECT_EQ(outcome.reports[0], (Json{"loaded", "not found"}));
}

// Each case breaks a different precondition of build_and_run, which must return an error;
// run_child writes it as build_error and exits with 3.
TEST(ShellWindow, ABuildFailureComesBackAsAnError) {
    struct Case {
        const char *what;
        std::function<void(shell::AppContext &)> adjust;
        std::vector<std::pair<std::string, std::optional<std::string>>> env;
        const char *error;
    };
    const Case cases[] = {
        {"no display",
         {},
         {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
         "cannot open the display"},
        {"no window",
         [](shell::AppContext &context) { context.windows.clear(); },
         {},
         "the application context creates no window"},
        {"no web files",
         [](shell::AppContext &context) { context.assets.reset(); },
         {},
         "the application context holds no web files"},
    };
    for (const Case &c : cases) {
        Options options;
        // The script is empty because no case reaches a loaded page.
        options.files = {shell_test::entry_page(), {"/test.js", ""}};
        options.adjust = c.adjust;
        options.env = c.env;
        auto outcome = run_shell(options);
        ASSERT_TRUE(outcome.finished) << c.what;
        // Status 3 is the exit run_child takes after build_and_run returns, rather than 4 for a
        // context that failed to build.
        EXPECT_EQ(outcome.exit_status, 3) << c.what << ": build_and_run returned";
        EXPECT_EQ(outcome.build_error, c.error) << c.what;
    }
}

} // namespace
