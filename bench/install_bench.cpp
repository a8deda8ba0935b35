// The whole install of a demo release with a 200 MiB package over loopback,
// from Install to phase "done", against `curl -o` of the same two files plus
// `sha512sum` of them, in the same run. Target: at most 1.2 x that sum.
//
// The bench calls the commands the page calls, in this process: `prepare` (as
// the page does on opening, not timed), then `start`, then `status` until the
// phase is "done". Pressing the button in the real window would add only the
// page's poll interval and a click, and would show the end only as coarsely as
// the page polls; the job between the two is the same.
#include "file_server.hpp"
#include "main/commands.hpp"
#include "measure.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

constexpr int kRounds = 3;
constexpr double kTarget = 1.2;
constexpr const char *kVersion = "1.4.2";
constexpr const char *kPackageMib = "200";

struct Files {
    engine::PlanEntry installer;
    engine::PlanEntry package;
};

// curl and sha512sum, one process each, timed one after the other.
std::optional<double> tools_round(const Files &files, const std::filesystem::path &folder) {
    std::filesystem::create_directories(folder);
    const auto installer = folder / files.installer.name;
    const auto package = folder / files.package.name;
    double seconds = 0;
    for (const auto &[url, out] :
         {std::pair{files.installer.url, installer}, std::pair{files.package.url, package}}) {
        auto run =
            bench::run_timed({"curl", "-sS", "-f", "--noproxy", "*", "-o", out.string(), url});
        if (!run || run->exit_status != 0)
            return std::nullopt;
        seconds += run->seconds;
    }
    auto sums = bench::run_timed({"sha512sum", installer.string(), package.string()});
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (!sums || sums->exit_status != 0)
        return std::nullopt;
    return seconds + sums->seconds;
}

std::optional<double> program_round(const std::filesystem::path &marker) {
    auto shared = std::make_shared<engine::Shared>();
    if (auto info = setup::prepare_blocking(shared); !info) {
        std::fprintf(stderr, "prepare failed: %s\n", info.error().c_str());
        return std::nullopt;
    }
    const auto start = bench::Clock::now();
    setup::start(shared, true, true, "en");
    engine::InstallStatus status;
    for (;;) {
        status = setup::status(*shared);
        if (status.phase == "done" || status.phase == "error")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = bench::seconds_since(start);
    // The worker ends just after the phase it set; the next round needs it gone.
    for (;;) {
        {
            std::lock_guard lock(shared->running_mutex);
            if (!shared->running)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (status.phase != "done") {
        std::fprintf(stderr, "the install failed: %s %s\n", status.code.c_str(),
                     status.detail.c_str());
        return std::nullopt;
    }
    std::error_code error;
    if (!std::filesystem::remove(marker, error)) {
        std::fprintf(stderr, "the demo installer did not run\n");
        return std::nullopt;
    }
    return seconds;
}

} // namespace

int main() {
    bench::ScratchFolder scratch;
    const auto release = scratch / "release";
    const auto sandbox = scratch / "sandbox";
    for (const auto &folder : {sandbox, scratch / "temp", scratch / "config", scratch / "home"})
        std::filesystem::create_directories(folder);
    auto made = bench::run_timed(
        {TALVORAN_SOURCE_DIR "/demo/make-release", release.string(), kVersion, kPackageMib});
    if (!made || made->exit_status != 0) {
        std::fprintf(stderr, "demo/make-release failed\n");
        return 1;
    }

    // The program's folders, all inside the scratch folder; no proxy.
    ::setenv("TMPDIR", (scratch / "temp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("TALVORAN_DEMO_SANDBOX", sandbox.c_str(), 1);
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");

    bench::FileServer server(release);
    if (!server.running()) {
        std::fprintf(stderr, "cannot start the loopback server: %s\n", server.error().c_str());
        return 1;
    }
    ::setenv("TALVORAN_UPDATES_URL", server.url().c_str(), 1);

    Files files;
    {
        auto shared = std::make_shared<engine::Shared>();
        auto info = setup::prepare_blocking(shared);
        if (!info || !shared->plan->package) {
            std::fprintf(stderr, "the demo feed gave no plan with a package\n");
            return 1;
        }
        files = Files{shared->plan->installer, *shared->plan->package};
    }

    std::vector<double> tools_times;
    std::vector<double> program_times;
    for (int round = 0; round < kRounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            if ((round + turn) % 2 == 0) {
                auto seconds = tools_round(files, scratch / "tools");
                if (!seconds) {
                    std::fprintf(stderr, "curl or sha512sum failed\n");
                    return 1;
                }
                tools_times.push_back(*seconds);
            } else {
                auto seconds = program_round(sandbox / "installed.marker");
                if (!seconds)
                    return 1;
                program_times.push_back(*seconds);
            }
        }
    }

    const double tools = bench::median(tools_times);
    const double program = bench::median(program_times);
    const double ratio = program / tools;
    std::printf("whole install of a %s MiB demo package over loopback, median of %d rounds each\n",
                kPackageMib, kRounds);
    std::printf("  curl -o of both files + sha512sum: %6.3f s  (runs: %s s)\n", tools,
                bench::spread(tools_times).c_str());
    std::printf("  Install to phase \"done\":           %6.3f s  (runs: %s s)\n", program,
                bench::spread(program_times).c_str());
    std::printf("  ratio: %.2f (target: at most %.2f) %s\n", ratio, kTarget,
                ratio <= kTarget ? "target met" : "target missed");
    return 0;
}
