// The whole program, end to end: the real talvoran-setup in its window on a
// private X server, against the demo release served over loopback, with every
// folder it writes sandboxed. The tests act like a user (real clicks on the
// window) and read the page through the web view's inspector.
#include "e2e/inspector.hpp"
#include "e2e/process.hpp"
#include "e2e/virtual_display.hpp"
#include "e2e/x11.hpp"
#include "support/connect_proxy.hpp"
#include "support/serve_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/wait.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using namespace testing_support;
namespace fs = std::filesystem;

const std::string kVersion = "1.4.2";
const std::string kInstaller = "Talvoran-Web-Setup-" + kVersion + ".exe";
const std::string kPackage = "talvoran-" + kVersion + "-x64.pkg";
const std::string kPackageRoute = "/pkg/" + kPackage;
constexpr int kWindowWidth = 460;
constexpr int kWindowHeight = 600;
const std::string kNetworkText =
    "Can\u2019t reach talvoran.com. Check your internet connection and try again.";

// The demo release (installer, 1 MiB "x64" package, latest.yml with their
// digests and sizes), made once by the demo's own maker.
const fs::path &release() {
    static TempDir dir;
    static const fs::path folder = [] {
        const fs::path path = dir / "release";
        Process maker(
            {std::string(TALVORAN_SOURCE_DIR) + "/demo/make-release", path.string(), kVersion, "1"},
            {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}},
            dir / "make-release.log");
        if (maker.wait_for(60s) != 0)
            throw std::runtime_error("demo/make-release failed: " +
                                     read_file(dir / "make-release.log"));
        return path;
    }();
    return folder;
}

std::string release_file(const std::string &name) {
    return read_file(release() / name);
}

std::uint16_t free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

template <class Predicate> bool poll_until(Predicate done, Clock::duration timeout) {
    return wait_until(done, timeout, 20ms);
}

// Milliseconds since the epoch, as the page's clocks count them.
double epoch_ms(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
}

double seconds(Clock::duration time) {
    return std::chrono::duration<double>(time).count();
}

// Keeps a list of the views the page has shown (#stage's data-view), so that a
// view shown only briefly is not missed between two looks, and the page's wall
// clock when "done" showed: the observer runs in the same task that shows it
// and sets the page's close timer.
constexpr const char *kViewRecorder = R"((() => {
  const stage = document.getElementById("stage");
  window.__views = [stage.dataset.view];
  window.__doneAt = null;
  const note = (view) => {
    if (window.__views[window.__views.length - 1] !== view) window.__views.push(view);
  };
  new MutationObserver((records) => {
    for (const record of records) note(record.oldValue);
    note(stage.dataset.view);
    if (stage.dataset.view === "done" && window.__doneAt === null) window.__doneAt = Date.now();
  }).observe(stage, { attributes: true, attributeFilter: ["data-view"], attributeOldValue: true });
  return true;
})())";

// Time-outs sized for a small machine running the whole suite: a wait ends as
// soon as its event comes, so a long limit costs nothing when all is well.
constexpr auto kStartLimit = 120s;
constexpr auto kPageLimit = 60s;
constexpr auto kStepLimit = 60s;
constexpr auto kInstallLimit = 120s;

// One run of the program: the process, its window and its page.
struct Session {
    std::unique_ptr<Process> process;
    WindowId window = 0;
    std::unique_ptr<Inspector> page;
};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const fs::path &folder : {home() / "Desktop", temp(), config(), runtime()})
            fs::create_directories(folder);
        chmod(runtime().c_str(), 0700);
    }

    fs::path home() const { return sandbox_ / "home"; }
    fs::path temp() const { return sandbox_ / "tmp"; }
    fs::path config() const { return sandbox_ / "config"; }
    fs::path runtime() const { return sandbox_ / "runtime"; }
    fs::path desktop() const { return home() / "Desktop"; }
    fs::path settings_folder() const { return config() / "Talvoran"; }
    fs::path work_folder() const { return temp() / "TalvoranSetup" / kVersion; }
    // What the demo installer leaves.
    fs::path installer_args_file() const { return sandbox_ / "installer-args.txt"; }
    fs::path installed_marker() const { return sandbox_ / "installed.marker"; }

    std::vector<std::string> installer_args() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(installer_args_file()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::vector<std::string> expected_installer_args() const {
        return {"/S", "/currentuser", "--force-run",
                "--package-file=" + (work_folder() / kPackage).string()};
    }

    // Nothing of the test's own environment reaches the program but PATH: its
    // folders, language, display, bus and update server are the sandbox's.
    Environment environment(const std::string &updates_url, std::uint16_t inspector_port,
                            const Environment &extra) const {
        Environment env = {
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"HOME", home().string()},
            {"TMPDIR", temp().string()},
            {"XDG_CONFIG_HOME", config().string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"DISPLAY", display_.name()},
            {"GDK_BACKEND", "x11"},
            {"LANG", "en_US.UTF-8"},
            // No session bus: the program looks for none it needs, and starts none.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox_ / "no-bus").string()},
            {"NO_AT_BRIDGE", "1"},
            {"TALVORAN_UPDATES_URL", updates_url},
            {"TALVORAN_DEMO_SANDBOX", sandbox_.path().string()},
            {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector_port)},
        };
        for (const auto &[name, value] : extra)
            env[name] = value;
        return env;
    }

    // Starts the program and waits for its window and its page.
    Session start(const std::string &updates_url, const Environment &extra = {}) {
        Session run;
        const std::uint16_t inspector_port = free_port();
        run.process = std::make_unique<Process>(std::vector<std::string>{TALVORAN_SETUP_PROGRAM},
                                                environment(updates_url, inspector_port, extra),
                                                sandbox_ / "program.log");
        const auto window = watcher_.wait_mapped(run.process->pid(), Clock::now() + kStartLimit);
        if (!window)
            throw std::runtime_error("the window did not appear; program log:\n" +
                                     read_file(sandbox_ / "program.log"));
        run.window = *window;
        run.page = std::make_unique<Inspector>(inspector_port, Clock::now() + kPageLimit);
        if (!poll_until([&] { return run.page->evaluate(kViewRecorder) == true; }, kPageLimit))
            throw std::runtime_error("cannot watch the page's views");
        return run;
    }

    nlohmann::json eval(Session &run, const std::string &expression) {
        return run.page->evaluate(expression).value_or(nlohmann::json());
    }

    std::string view(Session &run) {
        const auto value = eval(run, "document.getElementById('stage').dataset.view");
        return value.is_string() ? value.get<std::string>() : "";
    }

    std::string text(Session &run, const std::string &id) {
        const auto value = eval(run, "document.getElementById('" + id + "').textContent");
        return value.is_string() ? value.get<std::string>() : "";
    }

    bool checked(Session &run, const std::string &id) {
        return eval(run, "document.getElementById('" + id + "').checked") == true;
    }

    // Polls the page until it shows `name`; false at the deadline.
    bool wait_view(Session &run, const std::string &name, Clock::duration timeout) {
        return poll_until([&] { return view(run) == name; }, timeout);
    }

    // A click reaches the page a moment after it was made.
    bool wait_checked(Session &run, const std::string &id, bool on) {
        return poll_until([&] { return checked(run, id) == on; }, kStepLimit);
    }

    // A real click in the middle of the element, where the page lays it out.
    void click(Session &run, const std::string &id) {
        const auto centre = eval(run, "(() => { const r = document.getElementById('" + id +
                                          "').getBoundingClientRect();"
                                          " return [r.x + r.width / 2, r.y + r.height / 2]; })()");
        ASSERT_TRUE(centre.is_array()) << "no element #" << id;
        screen_.click(run.window, static_cast<int>(centre[0].get<double>()),
                      static_cast<int>(centre[1].get<double>()));
    }

    // A screenshot that cannot be taken fails the test, but never hides an
    // earlier failure (a window already gone is the usual cause of both).
    template <class Take> void screenshot(const std::string &name, Take take) {
        try {
            const fs::path folder = TALVORAN_SCREENSHOTS;
            fs::create_directories(folder);
            const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
            std::string file =
                std::string(test->test_suite_name()) + "." + test->name() + "-" + name;
            for (char &c : file)
                if (c == '/')
                    c = '_';
            save_png(take(), folder / (file + ".png"));
        } catch (const std::exception &error) {
            if (HasFailure())
                std::cerr << "screenshot " << name << " not taken: " << error.what() << "\n";
            else
                ADD_FAILURE() << "screenshot " << name << ": " << error.what();
        }
    }

    void screenshot(const Image &image, const std::string &name) {
        screenshot(name, [&] { return image; });
    }

    void screenshot(Session &run, const std::string &name) {
        screenshot(name, [&] { return screen_.capture(run.window); });
    }

    // Waits for "done", then for the window to close itself and the program
    // to end; checks the pause between them and the exit status. Gives the
    // views the page went through.
    std::vector<std::string> expect_done_and_closed(Session &run,
                                                    Clock::duration timeout = kInstallLimit) {
        // The page's own time of "done", read in the same look that finds it,
        // while the window is still open.
        std::optional<double> done_at;
        std::vector<std::string> views;
        poll_until(
            [&] {
                const auto seen = eval(run, "[window.__doneAt, window.__views]");
                if (!seen.is_array() || seen.size() != 2)
                    return false;
                if (seen[1].is_array())
                    views = seen[1].get<std::vector<std::string>>();
                if (seen[0].is_number())
                    done_at = seen[0].get<double>();
                return done_at.has_value();
            },
            timeout);
        EXPECT_TRUE(done_at) << "the page shows " << view(run) << ": " << text(run, "error-text");
        if (!done_at)
            return views;
        const auto closed = watcher_.wait_unmapped(run.window, Clock::now() + kStepLimit);
        EXPECT_TRUE(closed) << "the window stayed open";
        if (closed) {
            // The page closes the window 4 s after "done": from the page's
            // clock at "done" to the unmap on the X server, both wall clocks,
            // both taken as the events happen. A late event can only lengthen
            // the pause; the page's clock counts whole milliseconds. The close
            // itself takes some 40 ms; 2 s more covers a busy machine firing
            // the page's timer and each hop of the close (web process, shell,
            // X server, watcher) late, and still fails a page that waits
            // seconds too long.
            const double pause_ms = epoch_ms(*watcher_.life(run.window).unmapped_wall) - *done_at;
            EXPECT_GE(pause_ms, 4000.0 - 1.0);
            EXPECT_LT(pause_ms, 4000.0 + 2000.0);
        }
        EXPECT_EQ(run.process->wait_for(kStepLimit), 0);
        return views;
    }

    void expect_installed(bool desktop, bool autostart, const std::string &lang) {
        EXPECT_TRUE(fs::exists(installed_marker()));
        EXPECT_EQ(installer_args(), expected_installer_args());
        EXPECT_EQ(read_file(settings_folder() / "first-run.json"),
                  std::string("{\"autostart\":") + (autostart ? "true" : "false") +
                      ",\"desktopShortcut\":" + (desktop ? "true" : "false") + ",\"lang\":\"" +
                      lang + "\",\"source\":\"setup\",\"version\":\"" + kVersion + "\"}");
        EXPECT_FALSE(fs::exists(work_folder())) << "the work folder was not removed";
    }

    TempDir sandbox_;
    VirtualDisplay display_;
    WindowWatcher watcher_{display_.name()};
    Screen screen_{display_.name()};
};

std::size_t file_size_or_zero(const fs::path &path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::size_t>(size);
}

// The share of a strip's pixels that are dark, where a blank frame has none.
double dark_share(const Image &image, int top, int bottom) {
    std::size_t dark = 0;
    std::size_t all = 0;
    for (int y = top; y < bottom && y < image.height; ++y)
        for (int x = 0; x < image.width; ++x, ++all) {
            const auto [r, g, b] = image.at(x, y);
            dark += (r + g + b) < 3 * 100 ? 1 : 0;
        }
    return all ? static_cast<double>(dark) / static_cast<double>(all) : 0;
}

TEST_F(EndToEnd, WindowAppearsPaintedUndecoratedCentredWithTheVersionLine) {
    TestServer server;
    serve_folder(server, release());
    Session run = start(server.url("/"));

    // The window maps only once the page has painted: its first contentful
    // paint comes before the map, which the page asks for two frames later.
    const auto painted_at = eval(run, "performance.timeOrigin + performance.getEntriesByType("
                                      "'paint').find((e) => e.name === "
                                      "'first-contentful-paint').startTime");
    ASSERT_TRUE(painted_at.is_number()) << "the page reports no first contentful paint";
    const auto life = watcher_.life(run.window);
    ASSERT_TRUE(life.mapped_wall);
    const double paint_to_map = epoch_ms(*life.mapped_wall) - painted_at.get<double>();
    EXPECT_GE(paint_to_map, 0.0) << "the window mapped " << -paint_to_map
                                 << " ms before the page had painted";

    // In the window itself the page shows from the very first frame on: the
    // header's mark and name and the title dark on the light ground, where an
    // empty frame has nothing dark. (The web view, moved from its offscreen
    // holder into the window, must bring its last frame along.)
    const auto frames = watcher_.wait_first_frames(run.window, Clock::now() + kStepLimit);
    ASSERT_EQ(frames.size(), WindowWatcher::kFramesKept) << "the window drew too few frames";
    for (std::size_t i = 0; i < frames.size(); ++i) {
        screenshot(frames[i], "frame-" + std::to_string(i));
        ASSERT_EQ(frames[i].width, kWindowWidth);
        ASSERT_EQ(frames[i].height, kWindowHeight);
    }
    const auto blank = [](const Image &frame) { return dark_share(frame, 0, 44) < 0.005; };
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_FALSE(blank(frames[i])) << "frame " << i << " after the map is empty";

    const Geometry where = screen_.geometry(run.window);
    EXPECT_EQ(where.width, kWindowWidth);
    EXPECT_EQ(where.height, kWindowHeight);
    EXPECT_EQ(where.border, 0);
    EXPECT_EQ(where.x, (VirtualDisplay::kWidth - kWindowWidth) / 2);
    EXPECT_EQ(where.y, (VirtualDisplay::kHeight - kWindowHeight) / 2);
    EXPECT_EQ(screen_.title(run.window), "Talvoran");
    // Undecorated: the window asks the window manager for no frame at all
    // (Motif hints: flags with MWM_HINTS_DECORATIONS, decorations 0) ...
    const auto motif = screen_.property(run.window, "_MOTIF_WM_HINTS");
    ASSERT_TRUE(motif && motif->size() >= 3) << "no _MOTIF_WM_HINTS";
    EXPECT_TRUE((*motif)[0] & 2);
    EXPECT_EQ((*motif)[2], 0);
    // ... and for a fixed size: minimum and maximum both 460 × 600.
    const auto hints = screen_.property(run.window, "WM_NORMAL_HINTS");
    ASSERT_TRUE(hints && hints->size() >= 9) << "no WM_NORMAL_HINTS";
    constexpr long kMinSize = 1 << 4;
    constexpr long kMaxSize = 1 << 5;
    EXPECT_EQ((*hints)[0] & (kMinSize | kMaxSize), kMinSize | kMaxSize);
    EXPECT_EQ(std::vector<long>(hints->begin() + 5, hints->begin() + 9),
              (std::vector<long>{kWindowWidth, kWindowHeight, kWindowWidth, kWindowHeight}));

    // prepare's answer in the version line: the demo version and its size
    // (the 1 MiB package and the small installer).
    poll_until([&] { return text(run, "meta") != "\u00a0"; }, kStepLimit);
    EXPECT_EQ(text(run, "meta"), "Version 1.4.2 \u00b7 1.0 MB");
    screenshot(run, "welcome");

    // Close on the welcome view: the program ends well and has installed nothing.
    click(run, "close");
    ASSERT_TRUE(watcher_.wait_unmapped(run.window, Clock::now() + kStepLimit));
    EXPECT_EQ(run.process->wait_for(kStepLimit), 0);
    EXPECT_EQ(server.count("/latest.yml"), 1u);
    EXPECT_EQ(server.count("/" + kInstaller), 0u);
    EXPECT_FALSE(fs::exists(settings_folder()));
    EXPECT_FALSE(fs::exists(installed_marker()));
}

struct SwitchCase {
    const char *name;
    bool desktop;
    bool autostart;
    const char *locale; // LANG of the program
    const char *lang;   // the page language it leads to
    std::optional<std::string> settings_before;
    std::string settings_after;
};

void PrintTo(const SwitchCase &c, std::ostream *out) {
    *out << c.name;
}

class Install : public EndToEnd, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(Install, ProgressThenDoneThenTheWindowClosesItself) {
    const SwitchCase &c = GetParam();
    TestServer server;
    // The package holds at two thirds until the test has seen the bar past a third.
    auto gate = std::make_shared<Gate>();
    serve_folder(server, release());
    const std::string package = release_file("pkg/" + kPackage);
    server.on(kPackageRoute, Reply::file(package).holding(gate, package.size() * 2 / 3));
    write_file(desktop() / "Talvoran.lnk", "shortcut");
    if (c.settings_before) {
        fs::create_directories(settings_folder());
        write_file(settings_folder() / "settings.json", *c.settings_before);
    }

    Session run = start(server.url("/"), {{"LANG", c.locale}});
    ASSERT_TRUE(wait_view(run, "welcome", kStepLimit));
    EXPECT_TRUE(checked(run, "opt-desktop"));
    EXPECT_TRUE(checked(run, "opt-autostart"));
    if (!c.desktop)
        click(run, "opt-desktop");
    if (!c.autostart)
        click(run, "opt-autostart");
    ASSERT_TRUE(wait_checked(run, "opt-desktop", c.desktop));
    ASSERT_TRUE(wait_checked(run, "opt-autostart", c.autostart));
    screenshot(run, "welcome");

    click(run, "install");
    ASSERT_TRUE(wait_view(run, "progress", kStepLimit));
    // Past a third of the download, and drawn so.
    EXPECT_TRUE(poll_until(
        [&] {
            const auto share = eval(run, "(() => { const f = document.getElementById('fill');"
                                         " return f.getBoundingClientRect().width /"
                                         " f.parentElement.getBoundingClientRect().width; })()");
            return share.is_number() && share.get<double>() > 1 / 3.0;
        },
        kStepLimit))
        << "the bar never passed a third; the page shows " << view(run);
    screenshot(run, "progress");
    EXPECT_EQ(view(run), "progress");
    EXPECT_TRUE(
        text(run, "amount").ends_with(c.lang == std::string("de") ? " von 1,0 MB" : " of 1.0 MB"))
        << text(run, "amount");
    gate->open();
    EXPECT_EQ(expect_done_and_closed(run),
              (std::vector<std::string>{"welcome", "progress", "done"}));
    expect_installed(c.desktop, c.autostart, c.lang);
    EXPECT_EQ(read_file(settings_folder() / "settings.json"), c.settings_after);
    // The shortcut goes only when it was declined.
    EXPECT_EQ(fs::exists(desktop() / "Talvoran.lnk"), c.desktop);
}

INSTANTIATE_TEST_SUITE_P(Switches, Install,
                         ::testing::Values(SwitchCase{"BothOn", true, true, "en_US.UTF-8", "en",
                                                      std::nullopt, R"({"autostart":null})"},
                                           SwitchCase{"BothOffInGerman", false, false,
                                                      "de_DE.UTF-8", "de",
                                                      R"({ "theme": "dark", "autostart": true })",
                                                      R"({"autostart":false,"theme":"dark"})"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EndToEnd, ServerDownShowsTheNetworkErrorAndTryAgainRecovers) {
    std::uint16_t port = 0;
    {
        TestServer probe;
        port = probe.port();
    }
    // Nothing listens there now.
    Session run = start("http://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_TRUE(wait_view(run, "welcome", kStepLimit));
    click(run, "opt-autostart");
    ASSERT_TRUE(wait_checked(run, "opt-autostart", false));
    click(run, "install");

    ASSERT_TRUE(wait_view(run, "error", kInstallLimit)) << "the page shows " << view(run);
    EXPECT_EQ(text(run, "error-text"), kNetworkText);
    // prepare failed as well, silently: the version line stays empty.
    EXPECT_EQ(text(run, "meta"), "\u00a0");
    screenshot(run, "error-network");

    TestServer server(port);
    serve_folder(server, release());
    click(run, "retry");
    EXPECT_EQ(expect_done_and_closed(run),
              (std::vector<std::string>{"welcome", "progress", "error", "progress", "done"}));
    // The same switches as at the first Install.
    expect_installed(true, false, "en");
    EXPECT_EQ(read_file(settings_folder() / "settings.json"), R"({"autostart":false})");
}

TEST_F(EndToEnd, CloseDuringTheDownloadKeepsThePartialFileForTheNextRun) {
    constexpr std::size_t kBeforeStall = 256 * 1024;
    const std::string package = release_file("pkg/" + kPackage);
    TestServer server;
    serve_folder(server, release());
    // The first run's package download stops after a quarter of the file,
    // for as long as that run lives.
    auto gate = std::make_shared<Gate>();
    server.on(kPackageRoute, [package, gate](const LoggedRequest &, std::size_t attempt) {
        Reply reply = Reply::file(package);
        return attempt == 0 ? std::move(reply).holding(gate, kBeforeStall) : reply;
    });
    const fs::path partial = work_folder() / (kPackage + ".part");

    {
        Session first = start(server.url("/"));
        click(first, "install");
        poll_until([&] { return file_size_or_zero(partial) >= kBeforeStall; }, kInstallLimit);
        ASSERT_EQ(file_size_or_zero(partial), kBeforeStall);
        EXPECT_EQ(view(first), "progress");
        click(first, "close");
        ASSERT_TRUE(watcher_.wait_unmapped(first.window, Clock::now() + kStepLimit));
        EXPECT_EQ(first.process->wait_for(kStepLimit), 0);
    }
    EXPECT_EQ(file_size_or_zero(partial), kBeforeStall);
    EXPECT_EQ(read_file(work_folder() / kInstaller), release_file(kInstaller));
    EXPECT_FALSE(fs::exists(installed_marker()));
    EXPECT_FALSE(fs::exists(settings_folder() / "first-run.json"));

    Session second = start(server.url("/"));
    click(second, "install");
    expect_done_and_closed(second);
    expect_installed(true, true, "en");

    // The second run reused the verified installer and resumed the package.
    EXPECT_EQ(server.count("/" + kInstaller), 1u);
    const auto requests = server.requests_to(kPackageRoute);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kBeforeStall) + "-");
}

TEST_F(EndToEnd, AFlakyServerDroppingTwiceStillEndsDoneAfterTheBackOffs) {
    constexpr std::size_t kPart = 300 * 1024;
    const std::string package = release_file("pkg/" + kPackage);
    TestServer server;
    serve_folder(server, release());
    std::mutex mutex;
    std::vector<Clock::time_point> requested;
    std::vector<Clock::time_point> dropped;
    server.on(kPackageRoute, [&](const LoggedRequest &, std::size_t attempt) {
        {
            std::lock_guard lock(mutex);
            requested.push_back(Clock::now());
        }
        Reply reply = Reply::file(package);
        if (attempt >= 2)
            return reply;
        return std::move(reply).dropping_after(kPart).notifying_drop([&] {
            std::lock_guard lock(mutex);
            dropped.push_back(Clock::now());
        });
    });

    Session run = start(server.url("/"));
    click(run, "install");
    expect_done_and_closed(run);
    expect_installed(true, true, "en");

    const auto requests = server.requests_to(kPackageRoute);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kPart) + "-");
    EXPECT_EQ(requests[2].header("Range"), "bytes=" + std::to_string(2 * kPart) + "-");
    std::lock_guard lock(mutex);
    ASSERT_EQ(requested.size(), 3u);
    ASSERT_EQ(dropped.size(), 2u);
    // From each drop to the next request: 2 s before the second attempt, 4 s
    // before the third; the slack only covers noticing the drop and reconnecting.
    EXPECT_GE(seconds(requested[1] - dropped[0]), 2.0);
    EXPECT_LT(seconds(requested[1] - dropped[0]), 3.5);
    EXPECT_GE(seconds(requested[2] - dropped[1]), 4.0);
    EXPECT_LT(seconds(requested[2] - dropped[1]), 5.5);
}

TEST_F(EndToEnd, TheWholeInstallGoesThroughTheProxy) {
    TestServer server;
    serve_folder(server, release());
    ConnectProxy proxy;

    Session run = start(server.url("/"), {{"HTTPS_PROXY", proxy.address()}});
    click(run, "install");
    expect_done_and_closed(run);
    expect_installed(true, true, "en");

    // An http feed through an HTTP proxy: absolute-URI GETs, one for each
    // request the server saw (prepare's feed and the two downloads).
    std::vector<std::string> through_proxy;
    for (const auto &request : proxy.requests()) {
        EXPECT_EQ(request.method, "GET");
        through_proxy.push_back(request.target);
    }
    std::vector<std::string> served;
    for (const auto &request : server.requests())
        served.push_back(server.url(request.target));
    EXPECT_EQ(through_proxy, served);
    for (const std::string &path : {std::string("/latest.yml"), "/" + kInstaller, kPackageRoute})
        EXPECT_NE(std::find(through_proxy.begin(), through_proxy.end(), server.url(path)),
                  through_proxy.end())
            << path << " did not go through the proxy";
}

} // namespace
