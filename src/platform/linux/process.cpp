/*
 * Runs a program through posix_spawn, waits for it, and folds the way it ended into one 32-bit
 * code.
 */
#include "platform/platform.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char **environ;

namespace platform {

IoResult<std::uint32_t> run_and_wait(const std::filesystem::path &program,
                                     const std::vector<std::string> &args) {
    // Downloads arrive without the execute bit; the program has been verified by
    // the time it is started, so make it runnable for its owner.
    struct stat info {};
    // Only a regular file that lacks the owner's execute bit is changed; a failed stat or chmod is
    // ignored here.
    if (::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) && !(info.st_mode & S_IXUSR))
        ::chmod(program.c_str(), info.st_mode | S_IXUSR);

    std::vector<char *> argv;
    std::string program_text = utf8_from_path(program);
    argv.push_back(program_text.data());
    // argv needs mutable char pointers, so the arguments are copied into strings owned by this
    // function, and the list ends with a null pointer.
    std::vector<std::string> copies(args);
    for (auto &arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn, unlike posix_spawnp, takes the path as given and does no PATH search.
    int error = ::posix_spawn(&pid, program_text.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0)
        return std::unexpected(os_error(error));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(last_os_error());
    }
    if (WIFEXITED(status))
        return static_cast<std::uint32_t>(WEXITSTATUS(status));
    // A program killed by a signal reports 128 plus the signal number, as shells do: SIGKILL (9)
    // gives 137.
    if (WIFSIGNALED(status))
        return static_cast<std::uint32_t>(128 + WTERMSIG(status));
    return static_cast<std::uint32_t>(status);
}

} // namespace platform
