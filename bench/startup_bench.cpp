// Start-up of the setup program, from exec to its window being mapped, against
// a blank-page WebKitGTK program of our own (blank_webview), in the same run
// and under the same Xvfb. Both map their window only after the page's first
// painted frame, so mapped means painted. Target: the program's median at
// most 1.3 x the blank program's. For reference it also times the setup page
// itself (from ui/, in preview mode) in the same bare web view, which tells
// the page's own cost from the program's.
//
// The bench starts its own Xvfb and session bus, points TALVORAN_UPDATES_URL
// at a loopback demo feed, and keeps every folder the programs write in a
// scratch folder. The moment of mapping comes from the X server itself: a
// MapNotify on the root window for a window whose _NET_WM_PID is the child.
#include "file_server.hpp"
#include "measure.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr int kWarmUps = 1;
constexpr int kRounds = 11;
constexpr double kTarget = 1.3;
constexpr auto kMapTimeout = std::chrono::seconds(60);
constexpr auto kExitTimeout = std::chrono::seconds(10);

// A window that vanished between its MapNotify and our look at it is no error.
int ignore_x_errors(Display *, XErrorEvent *) {
    return 0;
}

long window_pid(Display *display, Window window, Atom pid_atom) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && type == XA_CARDINAL && format == 32 && count == 1)
        pid = static_cast<long>(*reinterpret_cast<unsigned long *>(data));
    if (data != nullptr)
        XFree(data);
    return pid;
}

// Ends a process group we started and reaps all of it: this process is a
// subreaper, so the web view's helper processes come back to us as well.
void end_group(int group) {
    ::kill(-group, SIGTERM);
    const auto deadline = bench::Clock::now() + kExitTimeout;
    bool killed = false;
    for (;;) {
        int status = 0;
        const pid_t reaped = ::waitpid(-group, &status, WNOHANG);
        if (reaped < 0 && errno == ECHILD)
            return;
        if (reaped > 0)
            continue;
        if (!killed && bench::Clock::now() > deadline) {
            ::kill(-group, SIGKILL);
            killed = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void end_process(int pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

struct XWatch {
    Display *display = nullptr;
    Atom pid_atom = None;
};

// Seconds from exec to the child's own window mapped; nullopt when it ended
// or did not show a window in time.
std::optional<double> time_to_map(XWatch &x, const std::vector<std::string> &argv,
                                  const bench::ChildEnv &env) {
    const std::string &program = argv[0];
    Display *display = x.display;
    // Nothing from an earlier run may count for this one.
    XSync(display, True);
    const auto start = bench::Clock::now();
    auto child = bench::start_child(argv, env, {.own_group = true});
    if (!child)
        return std::nullopt;
    std::optional<double> seconds;
    while (!seconds) {
        while (!seconds && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify)
                continue;
            const Window window = event.xmap.window;
            if (window_pid(display, window, x.pid_atom) == child->pid)
                seconds = bench::seconds_since(start);
        }
        if (seconds)
            break;
        int status = 0;
        if (::waitpid(child->pid, &status, WNOHANG) == child->pid) {
            std::fprintf(stderr, "%s ended before it showed a window\n", program.c_str());
            break;
        }
        if (bench::Clock::now() - start > kMapTimeout) {
            std::fprintf(stderr, "%s showed no window in time\n", program.c_str());
            break;
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        ::poll(&fd, 1, 10);
    }
    end_group(child->pid);
    return seconds;
}

} // namespace

int main() {
    // The web view's helpers outlive the killed program for a moment; they
    // become our children so that each run ends with all of them reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    bench::ScratchFolder scratch;
    auto made = bench::run_timed(
        {TALVORAN_SOURCE_DIR "/demo/make-release", (scratch / "release").string(), "1.4.2"});
    if (!made || made->exit_status != 0) {
        std::fprintf(stderr, "demo/make-release failed\n");
        return 1;
    }
    bench::FileServer server(scratch / "release");
    if (!server.running()) {
        std::fprintf(stderr, "cannot start the loopback server: %s\n", server.error().c_str());
        return 1;
    }

    auto xvfb = bench::start_child(
        {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {},
        {.read_fd3_line = true, .quiet = true});
    if (!xvfb || xvfb->first_line.empty()) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    const std::string display_name = ":" + xvfb->first_line;
    auto bus = bench::start_child(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, {},
        {.read_fd3_line = true, .quiet = true});
    if (!bus || bus->first_line.empty()) {
        std::fprintf(stderr, "cannot start a session bus\n");
        end_process(xvfb->pid);
        return 1;
    }

    XSetErrorHandler(ignore_x_errors);
    XWatch x;
    x.display = XOpenDisplay(display_name.c_str());
    int code = 0;
    if (x.display == nullptr) {
        std::fprintf(stderr, "cannot open the display %s\n", display_name.c_str());
        code = 1;
    } else {
        x.pid_atom = XInternAtom(x.display, "_NET_WM_PID", False);
        XSelectInput(x.display, DefaultRootWindow(x.display), SubstructureNotifyMask);

        const auto home = scratch / "home";
        for (const char *folder : {"config", "cache", "data", "temp"})
            std::filesystem::create_directories(home / folder);
        const bench::ChildEnv env{
            {
                "DISPLAY=" + display_name,
                "GDK_BACKEND=x11",
                "DBUS_SESSION_BUS_ADDRESS=" + bus->first_line,
                "NO_AT_BRIDGE=1",
                "HOME=" + home.string(),
                "XDG_CONFIG_HOME=" + (home / "config").string(),
                "XDG_CACHE_HOME=" + (home / "cache").string(),
                "XDG_DATA_HOME=" + (home / "data").string(),
                "TMPDIR=" + (home / "temp").string(),
                "TALVORAN_UPDATES_URL=" + server.url(),
            },
            {"WAYLAND_DISPLAY", "HTTPS_PROXY", "https_proxy"},
        };
        const std::string blank =
            (bench::own_executable().parent_path() / "blank_webview").string();
        const std::vector<std::vector<std::string>> programs{
            {blank},
            {TALVORAN_SETUP_PROGRAM},
            {blank, "file://" TALVORAN_SOURCE_DIR "/ui/index.html"},
        };

        std::vector<double> times[3];
        for (int round = 0; round < kWarmUps + kRounds && code == 0; ++round) {
            // Each goes first in turn, so that none always meets a warmer cache.
            for (std::size_t turn = 0; turn < programs.size() && code == 0; ++turn) {
                const std::size_t which = (round + turn) % programs.size();
                auto seconds = time_to_map(x, programs[which], env);
                if (!seconds)
                    code = 1;
                else if (round >= kWarmUps)
                    times[which].push_back(*seconds);
            }
        }
        XCloseDisplay(x.display);

        if (code == 0) {
            const double blank_median = bench::median(times[0]);
            const double setup_median = bench::median(times[1]);
            const double page_median = bench::median(times[2]);
            const double ratio = setup_median / blank_median;
            std::printf("start-up, exec to the window mapped after its first paint, under Xvfb, "
                        "median of %d runs each (after %d warm-up)\n",
                        kRounds, kWarmUps);
            std::printf("  blank WebKitGTK page: %6.1f ms  (runs: %s ms)\n", blank_median * 1e3,
                        bench::spread(times[0], 1e3).c_str());
            std::printf("  talvoran-setup:       %6.1f ms  (runs: %s ms)\n", setup_median * 1e3,
                        bench::spread(times[1], 1e3).c_str());
            std::printf("  ratio: %.2f (target: at most %.2f) %s\n", ratio, kTarget,
                        ratio <= kTarget ? "target met" : "target missed");
            std::printf("  for reference, the setup page from ui/ in the blank program: %.1f ms "
                        "(%.2f x blank; talvoran-setup %.2f x it)\n",
                        page_median * 1e3, page_median / blank_median, setup_median / page_median);
        }
    }
    end_process(bus->pid);
    end_process(xvfb->pid);
    return code;
}
