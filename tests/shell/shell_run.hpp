// Runs the real shell (GTK window, WebKitGTK web view) in a child process over
// test pages, with the program's own context otherwise. The pages report back
// through the "report" command; the parent collects the reports and the exit
// status, and kills the child when it overruns its time limit.
#pragma once

#include "assets/asset_provider.hpp"
#include "config/app_context.hpp"
#include "pack.hpp"
#include "shell/app.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

namespace shell_test {

using Json = nlohmann::json;

struct TestFile {
    std::string key; // "/index.html"
    std::string body;
};

struct Options {
    std::vector<TestFile> files;
    // Changes to the program's context before the run.
    std::function<void(shell::AppContext &)> adjust;
    // Environment of the child; a value of nullopt removes the variable.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Runs in the child right before the shell is built.
    std::function<void()> before_run;
    // Asked before the test commands; false hands the call on to them.
    shell::CommandHandler extra_commands;
    std::chrono::milliseconds limit{120000};
};

struct Outcome {
    bool finished = false; // the child ended within its time limit
    int exit_status = -1;  // -1 when it ended by a signal or did not end
    std::vector<Json> reports;
    std::optional<std::string> build_error;
};

// A managed value the test commands count calls on.
struct Counter {
    int calls = 0;
};

// Is managed by nobody.
struct Unmanaged {};

// The first toplevel that is the shell's window (not the offscreen holder).
inline GtkWindow *shell_window() {
    GtkWindow *found = nullptr;
    GList *windows = gtk_window_list_toplevels();
    for (GList *item = windows; item; item = item->next) {
        if (!GTK_IS_OFFSCREEN_WINDOW(item->data) && !GTK_IS_DIALOG(item->data)) {
            found = GTK_WINDOW(item->data);
            break;
        }
    }
    g_list_free(windows);
    return found;
}

// What the window looks like from inside the process, as GTK and GDK see it.
inline Json probe_window() {
    GtkWindow *window = shell_window();
    if (!window)
        return Json{{"exists", false}};
    GtkWidget *widget = GTK_WIDGET(window);
    GdkWindow *native = gtk_widget_get_window(widget);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    int x = 0;
    int y = 0;
    gtk_window_get_position(window, &x, &y);
    Json probe{
        {"exists", true},
        {"realized", gtk_widget_get_realized(widget) != 0},
        {"visible", gtk_widget_get_visible(widget) != 0},
        {"mapped", gtk_widget_get_mapped(widget) != 0},
        {"viewable", native && gdk_window_is_viewable(native)},
        {"width", width},
        {"height", height},
        {"x", x},
        {"y", y},
        {"decorated", gtk_window_get_decorated(window) != 0},
        {"resizable", gtk_window_get_resizable(window) != 0},
        {"skip_taskbar", gtk_window_get_skip_taskbar_hint(window) != 0},
        {"title", gtk_window_get_title(window) ? gtk_window_get_title(window) : ""},
        {"icon", nullptr},
    };
    if (native) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(native, &frame);
        probe["frame"] = {{"width", frame.width}, {"height", frame.height}};
        // Windows are centred in the monitor's work area.
        GdkRectangle area{};
        gdk_monitor_get_workarea(
            gdk_display_get_monitor_at_window(gdk_window_get_display(native), native), &area);
        probe["monitor"] = {
            {"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}};
    }
    if (GdkPixbuf *icon = gtk_window_get_icon(window))
        probe["icon"] = {{"width", gdk_pixbuf_get_width(icon)},
                         {"height", gdk_pixbuf_get_height(icon)}};
    return probe;
}

namespace detail {

inline void write_line(int fd, const Json &line) {
    std::string text = line.dump() + "\n";
    const char *data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t written = write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// The commands the test pages call.
inline shell::CommandHandler test_handler(int report_fd, shell::CommandHandler extra) {
    return [report_fd, extra](const shell::Invocation &call) -> bool {
        const std::string &name = call.command;
        if (extra && extra(call))
            return true;
        if (name == "report") {
            write_line(report_fd, Json{{"report", call.args.value("value", Json())}});
            call.responder.resolve(nullptr);
        } else if (name == "echo") {
            call.responder.resolve(call.args);
        } else if (name == "fail") {
            call.responder.reject(call.args.value("text", ""));
        } else if (name == "typed") {
            auto flag = shell::arg<bool>(call, "flag");
            if (!flag) {
                call.responder.reject(flag.error());
                return true;
            }
            auto label = shell::arg<std::string>(call, "label");
            if (!label) {
                call.responder.reject(label.error());
                return true;
            }
            call.responder.resolve(Json{{"flag", *flag}, {"label", *label}});
        } else if (name == "ordered") {
            call.responder.resolve_json(R"({"zeta":1,"alpha":{"b":2,"a":3}})");
        } else if (name == "counted") {
            auto counter = shell::managed_state<Counter>(call);
            if (!counter) {
                call.responder.reject(counter.error());
                return true;
            }
            call.responder.resolve(++(*counter)->calls);
        } else if (name == "unmanaged") {
            auto missing = shell::managed_state<Unmanaged>(call);
            call.responder.reject(missing ? "managed after all" : missing.error());
        } else if (name == "pooled") {
            auto ui = std::this_thread::get_id();
            shell::answer_from_pool(call, [ui]() -> std::expected<std::string, std::string> {
                return Json{{"on_ui_thread", std::this_thread::get_id() == ui}}.dump();
            });
        } else if (name == "pooled_failure") {
            shell::answer_from_pool(call, []() -> std::expected<std::string, std::string> {
                return std::unexpected("network");
            });
        } else if (name == "pooled_throw") {
            shell::answer_from_pool(call, []() -> std::expected<std::string, std::string> {
                throw std::runtime_error("worker broke");
            });
        } else if (name == "throws") {
            throw std::runtime_error("handler broke");
        } else if (name == "dropped") {
            // Handled, yet never answered.
        } else if (name == "probe") {
            call.responder.resolve(probe_window());
        } else if (name == "close_from_outside") {
            // As the window manager's close button would.
            if (GtkWindow *window = shell_window())
                gtk_window_close(window);
            call.responder.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    };
}

[[noreturn]] inline void run_child(const Options &options, int report_fd,
                                   const std::filesystem::path &home) {
    setpgid(0, 0);
    // The web view's data and caches go to the test's own folder.
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    for (const auto &[name, value] : options.env) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }

    // The pages as packed web files; they live as long as this process.
    auto *streams = new std::vector<packer::Bytes>;
    auto *entries = new std::vector<assets::FileEntry>;
    for (const auto &file : options.files)
        streams->push_back(*packer::brotli_pack(file.body));
    for (std::size_t i = 0; i < options.files.size(); ++i)
        entries->push_back({options.files[i].key, (*streams)[i]});
    assets::AssetProvider provider({*entries, {}, {}});

    auto context = config::build_app_context(provider);
    if (!context) {
        write_line(report_fd, Json{{"build_error", "context: " + context.error()}});
        _exit(4);
    }
    if (options.adjust)
        options.adjust(*context);
    shell::Builder builder;
    builder.manage(std::make_shared<Counter>());
    builder.set_command_handler(test_handler(report_fd, options.extra_commands));
    if (options.before_run)
        options.before_run();
    auto result = shell::build_and_run(std::move(builder), std::move(*context));
    write_line(report_fd, Json{{"build_error", result ? "returned" : result.error()}});
    _exit(3);
}

} // namespace detail

// An X server resets when its last client leaves, and a client that connects
// during the reset is refused. The test process connects once, trying again
// through a reset, and stays connected, so that its children find the display.
inline void hold_display() {
    static xcb_connection_t *held = [] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
            if (!xcb_connection_has_error(connection))
                return connection;
            xcb_disconnect(connection);
            if (std::chrono::steady_clock::now() >= deadline)
                return static_cast<xcb_connection_t *>(nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }();
    (void)held;
}

inline Outcome run_shell(const Options &options) {
    hold_display();
    Outcome outcome;
    std::string pattern = (std::filesystem::temp_directory_path() / "talvoran-shell-XXXXXX");
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "mkdtemp failed";
        return outcome;
    }
    std::filesystem::path home = pattern;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return outcome;
    }
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        detail::run_child(options, fds[1], home);
    }
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + options.limit;
    auto left = [&] {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, rest.count()));
    };

    std::string received;
    for (;;) {
        pollfd wait{fds[0], POLLIN, 0};
        int ready = poll(&wait, 1, left());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break; // time is up
        char buffer[4096];
        ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // the child is gone
        received.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);

    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && left() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == child) {
        outcome.finished = true;
        if (WIFEXITED(status))
            outcome.exit_status = WEXITSTATUS(status);
    } else {
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    // The web processes of the child's group go with it.
    kill(-child, SIGKILL);

    std::size_t start = 0;
    for (std::size_t end; (end = received.find('\n', start)) != std::string::npos;
         start = end + 1) {
        Json line = Json::parse(received.substr(start, end - start), nullptr, false);
        if (line.contains("report"))
            outcome.reports.push_back(line["report"]);
        else if (line.contains("build_error"))
            outcome.build_error = line["build_error"].get<std::string>();
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return outcome;
}

// The entry page of most tests: one module script, nothing inline.
inline TestFile entry_page(std::string_view module = "/test.js") {
    return {"/index.html", "<!doctype html><html><head><meta charset=\"utf-8\">"
                           "<script type=\"module\" src=\"" +
                               std::string(module.substr(1)) +
                               "\"></script></head><body></body></html>"};
}

// Helpers every test script starts with.
inline constexpr std::string_view kScriptPrelude = R"js(
const shell = window.__SHELL__;
const settle = (promise) =>
  promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
const report = (value) => shell.invoke("report", { value });
)js";

} // namespace shell_test
