/*
 * Shared helpers for the benchmarks: elapsed-time and statistics helpers, a temporary folder that
 * removes itself, child processes started through posix_spawnp, pseudo-random test files with
 * their SHA-512, and figures read from the process's own /proc entries. run_timed and start_child
 * both build their vectors through ExecVectors, which takes its environment from
 * child_environment. They return nullopt when a pipe or the spawn fails, and print the reason only
 * for a failed spawn. run_timed waits and times the child, while start_child returns as soon as
 * the child runs, or as soon as its first line on descriptor 3 arrives.
 */
#include "measure.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

extern char **environ;

namespace bench {
namespace {

// The argument and environment vectors of a spawn, owning the environment's texts.
struct ExecVectors {
    // envp points into entries, which the initializer fills and nothing here grows afterwards, so
    // those pointers stay valid for the object's life; args point into the caller's argv strings
    // instead, so argv must outlive this object.
    ExecVectors(const std::vector<std::string> &argv, const ChildEnv &env)
        : entries(child_environment(env)) {
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        // Both vectors must end in a null pointer, as exec-style calls expect.
        args.push_back(nullptr);
        for (auto &e : entries)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    std::vector<std::string> entries;
    std::vector<char *> args;
    std::vector<char *> envp;
};

} // namespace

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Works on its own copy, so sorting leaves the caller's order alone: {3,1,2} sorts to 1,2,3 and
// gives 2, while {4,1,3,2} gives (2+3)/2 = 2.5; an empty set gives 0.
double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string spread(const std::vector<double> &values, double scale) {
    if (values.empty())
        return "-";
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[64];
    // %.3g keeps three significant digits: runs of 0.1234 and 0.2 s with scale 1e3 print as
    // "123-200".
    std::snprintf(text, sizeof text, "%.3g-%.3g", *low * scale, *high * scale);
    return text;
}

double mib(double bytes) {
    return bytes / (1024.0 * 1024.0);
}

ScratchFolder::ScratchFolder() {
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the XXXXXX in place, which is why pattern
    // must be a writable string.
    std::string pattern =
        (std::filesystem::path(base && *base ? base : "/tmp") / "talvoran-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        // The constructor never returns without a created folder, so path_ is always valid.
        std::exit(1);
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> child_environment(const ChildEnv &env) {
    std::vector<std::string> entries;
    // An entry's name is the text before its first '=', or all of it without one; an inherited
    // entry is dropped when set has that name or unset lists it, so set {"HOME=/x"} replaces the
    // inherited HOME rather than duplicating it.
    auto overridden = [&](std::string_view entry) {
        const std::string_view name = entry.substr(0, entry.find('='));
        return std::any_of(env.set.begin(), env.set.end(),
                           [&](const std::string &e) {
                               return std::string_view(e).substr(0, e.find('=')) == name;
                           }) ||
               std::find(env.unset.begin(), env.unset.end(), name) != env.unset.end();
    };
    for (char **e = environ; *e != nullptr; ++e)
        if (!overridden(*e))
            entries.emplace_back(*e);
    // Set entries come after the inherited ones, and all of them are kept, duplicates included.
    entries.insert(entries.end(), env.set.begin(), env.set.end());
    return entries;
}

std::optional<Finished> run_timed(const std::vector<std::string> &argv, const ChildEnv &env,
                                  bool capture_output) {
    const ExecVectors exec(argv, env);

    int out[2] = {-1, -1};
    // With O_CLOEXEC the pipe's own ends close at exec, so in the child only the dup2'd descriptor
    // 1 refers to the pipe.
    if (capture_output && ::pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture_output)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    Finished finished;
    // The time includes the spawn itself and, when capturing, reading all output before the reap.
    const auto start = Clock::now();
    finished.started = start;
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, exec.args[0], &actions, nullptr, exec.args.data(), exec.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (capture_output)
        ::close(out[1]);
    if (spawned != 0) {
        if (capture_output)
            ::close(out[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", exec.args[0], std::strerror(spawned));
        return std::nullopt;
    }
    if (capture_output) {
        char piece[4096];
        ssize_t n = 0;
        // Reads until end-of-file and retries on EINTR; another error ends the loop. Draining
        // before waitpid keeps a child that fills the pipe from blocking forever.
        while ((n = ::read(out[0], piece, sizeof piece)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                finished.output.append(piece, static_cast<std::size_t>(n));
        ::close(out[0]);
    }
    int status = 0;
    // Only EINTR is retried; any other failure loses the result.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return std::nullopt;
    finished.seconds = seconds_since(start);
    // A child killed by signal 9 reports 137.
    finished.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return finished;
}

std::optional<Started> start_child(const std::vector<std::string> &argv, const ChildEnv &env,
                                   StartOptions options) {
    // Unlike run_timed, standard output always goes to /dev/null, and the caller must end and reap
    // the child.
    const bool read_fd3_line = options.read_fd3_line;
    const ExecVectors exec(argv, env);

    int line[2] = {-1, -1};
    if (read_fd3_line && ::pipe2(line, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (options.quiet)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (read_fd3_line)
        posix_spawn_file_actions_adddup2(&actions, line[1], 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.own_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the new group's id equal to the child's pid.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    Started started;
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, exec.args[0], &actions, &attributes, exec.args.data(),
                                       exec.envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Closing our write end lets the read below see end-of-file if the child exits or closes
    // descriptor 3 without a newline, and first_line then holds whatever came, possibly nothing.
    if (read_fd3_line)
        ::close(line[1]);
    if (spawned != 0) {
        if (read_fd3_line)
            ::close(line[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", exec.args[0], std::strerror(spawned));
        return std::nullopt;
    }
    started.pid = pid;
    if (read_fd3_line) {
        char c = 0;
        ssize_t n = 0;
        // One byte at a time, so nothing past the newline is taken; the newline itself is not
        // kept.
        while ((n = ::read(line[0], &c, 1)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) {
                if (c == '\n')
                    break;
                started.first_line.push_back(c);
            }
        ::close(line[0]);
    }
    return started;
}

std::optional<std::string> write_random_file(const std::filesystem::path &path,
                                             std::uint64_t size) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha512(), nullptr) != 1)
        return std::nullopt;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // 131072 eight-byte words make 1 MiB. Each pass refills the whole block and writes min(left, 1
    // MiB) of it, so 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    std::vector<std::uint64_t> block(131072); // 1 MiB
    // A fixed starting state gives the same bytes, and so the same digest, for the same size on
    // each run.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t left = size; left > 0 && file;) {
        for (auto &word : block) {
            // splitmix64
            std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1048576));
        file.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
        // Hashes exactly the n bytes just written, so the digest matches the file.
        EVP_DigestUpdate(context.get(), block.data(), n);
        left -= n;
    }
    file.close();
    // close flushes, so a failed final write also shows up here.
    if (!file)
        return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // Base64 takes 4 characters per 3 bytes, rounded up: SHA-512's 64 bytes give 4 × 22 = 88
    // characters.
    std::string text(4 * ((length + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), digest,
                    static_cast<int>(length));
    return text;
}

std::uint64_t own_status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // A line looks like "VmHWM:   1234 kB"; requiring ':' right after the name keeps a field from
    // matching a longer one that starts the same way, and strtoull skips the spaces and stops at "
    // kB".
    while (std::getline(status, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    return 0;
}

bool reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    // Reports false when opening or writing the file failed.
    return static_cast<bool>(clear);
}

std::filesystem::path own_executable() {
    std::error_code ignored;
    // Gives an empty path when the link cannot be read.
    return std::filesystem::read_symlink("/proc/self/exe", ignored);
}

} // namespace bench
