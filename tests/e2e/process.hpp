// A child process started from an argument vector and an environment of the
// test's choosing (nothing inherited), ended by the destructor if still alive.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;
using Environment = std::map<std::string, std::string>;

class Process {
  public:
    // Throws when the program cannot be started. Standard output and error go
    // to `log` when given (appended), else to the test's own.
    Process(const std::vector<std::string> &argv, const Environment &env,
            const std::optional<std::filesystem::path> &log = std::nullopt);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // The exit status (128 + the signal for a signal), or nullopt when the
    // process still runs at the deadline.
    std::optional<int> wait_until(Clock::time_point deadline);
    std::optional<int> wait_for(Clock::duration time) { return wait_until(Clock::now() + time); }
    // SIGKILL and reap; the exit status afterwards.
    int kill();
    bool running();

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

} // namespace e2e
