// What the benchmarks share: a scratch folder, timed child processes, medians,
// test files with their digests, and the process's own memory figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);
double median(std::vector<double> values);
// "lowest-highest" of the values times `scale`, for showing how much the runs spread.
std::string spread(const std::vector<double> &values, double scale = 1);
double mib(double bytes);

// A fresh folder under $TMPDIR (else /tmp), removed with its content.
class ScratchFolder {
  public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

struct ChildEnv {
    // NAME=value entries put over the inherited environment.
    std::vector<std::string> set;
    // Names left out of it.
    std::vector<std::string> unset;
};

struct Finished {
    int exit_status = -1;      // 128 + signal when killed by one
    Clock::time_point started; // just before the spawn
    double seconds = 0;
    std::string output; // standard output, when captured
};

// Runs argv[0] (searched in PATH) with its arguments and waits; standard
// output goes to /dev/null unless captured, standard error stays ours.
std::optional<Finished> run_timed(const std::vector<std::string> &argv, const ChildEnv &env = {},
                                  bool capture_output = false);

// The environment of a child: ours with `env` put over it.
std::vector<std::string> child_environment(const ChildEnv &env);

struct Started {
    int pid = 0;
    // What the child wrote first to its descriptor 3, when asked for.
    std::string first_line;
};

struct StartOptions {
    // The child leads a new process group, whose id is the child's pid.
    bool own_group = false;
    // The child's descriptor 3 is a pipe; the start returns once a first
    // line came through it.
    bool read_fd3_line = false;
    // Standard error goes to /dev/null as well.
    bool quiet = false;
};

// Starts argv[0] (searched in PATH) without waiting; standard output goes to
// /dev/null.
std::optional<Started> start_child(const std::vector<std::string> &argv, const ChildEnv &env,
                                   StartOptions options);

// Writes `size` pseudo-random bytes (incompressible, cheap to make) and
// returns their SHA-512 in padded standard Base64, or nullopt on a write error.
std::optional<std::string> write_random_file(const std::filesystem::path &path, std::uint64_t size);

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), 0 when absent.
std::uint64_t own_status_kib(std::string_view field);
// Resets VmHWM to the current size where the kernel allows it.
bool reset_peak_rss();

std::filesystem::path own_executable();

} // namespace bench
