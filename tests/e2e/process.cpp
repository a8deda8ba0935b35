/*
 * Starts a child with posix_spawnp from the given argument vector and only the given environment,
 * with stdin from /dev/null and output optionally appended to a log, in a new process group whose
 * id is the child's pid. wait_until polls waitpid with WNOHANG every 10 ms until the child is
 * reaped or the deadline passes, and caches the decoded status. kill sends SIGKILL to the whole
 * group and blocks until the child is reaped. Once status_ is set, later waits return it without
 * calling waitpid again.
 */
#include "e2e/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

namespace e2e {
namespace {

int decode(int raw) {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    // A death by signal becomes 128 plus the signal number, as shells report it: SIGKILL (9) gives
    // 137.
    return 128 + WTERMSIG(raw);
}

} // namespace

Process::Process(const std::vector<std::string> &argv, const Environment &env,
                 const std::optional<std::filesystem::path> &log) {
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> pairs;
    for (const auto &[name, value] : env)
        pairs.push_back(name + "=" + value);
    std::vector<char *> envp;
    // envp points into the buffers of pairs, so pairs must stay alive until the spawn call below.
    for (auto &pair : pairs)
        envp.push_back(pair.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (log) {
        posix_spawn_file_actions_addopen(&actions, 1, log->c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        // File actions run in order, so fd 1 is already the log when dup2 makes fd 2 share that
        // open file.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    // Its own process group, so that ending it ends its helpers too (the web
    // view's processes, the installer).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid, so -pid_ names this group in every later kill.
    posix_spawnattr_setpgroup(&attributes, 0);
    // posix_spawnp returns an error number rather than setting errno, hence strerror(error) below.
    const int error = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
}

Process::~Process() {
    // An unreaped child is signalled and reaped by kill(); for one already reaped, the group is
    // still signalled so its leftover helpers end too.
    if (!status_)
        kill();
    else
        ::kill(-pid_, SIGKILL);
}

bool Process::running() {
    return !wait_until(Clock::now());
}

std::optional<int> Process::wait_until(Clock::time_point deadline) {
    while (!status_) {
        int raw = 0;
        const pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = decode(raw);
            break;
        }
        // EINTR just retries, and 0 (still running) falls through to the deadline check.
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("waitpid failed");
        if (Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

int Process::kill() {
    if (!status_) {
        ::kill(-pid_, SIGKILL);
        int raw = 0;
        // A blocking wait, retried on EINTR; SIGKILL cannot be caught, so this returns.
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        status_ = decode(raw);
    }
    return *status_;
}

} // namespace e2e
