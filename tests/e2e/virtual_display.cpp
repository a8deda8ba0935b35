/*
 * Starts Xvfb on a display number it chooses itself, learns that number through a pipe, and ends
 * the server with SIGTERM in the destructor. The constructor spawns Xvfb with the pipe's write end
 * as fd 3 and passes -displayfd 3, closes its own copy of that end, then reads until a newline
 * arrives. If Xvfb closes the pipe first, or 20 seconds pass without data, it kills and reaps Xvfb
 * and throws. name_ is set only after a full line has been read.
 */
#include "e2e/virtual_display.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace e2e {

VirtualDisplay::VirtualDisplay() {
    int fds[2];
    // O_CLOEXEC keeps both ends out of Xvfb except fd 3, which dup2 creates without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Xvfb picks a free display number and writes it to this descriptor.
    const int child_fd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], child_fd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    std::vector<std::string> argv = {
        "Xvfb", "-displayfd", std::to_string(child_fd), "-screen", "0", size, "-br", "-nolisten",
        "tcp",  "-noreset"};
    std::vector<char *> args;
    for (auto &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    const int error = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, else read would never see end-of-file if Xvfb dies
    // before writing.
    close(fds[1]);
    if (error != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("cannot start Xvfb: ") + std::strerror(error));
    }

    std::string number;
    pollfd waiting{fds[0], POLLIN, 0};
    // Reads accumulate until a newline: reads of "9" and then "9\n" give "99\n", and so the name
    // ":99".
    while (number.empty() || number.back() != '\n') {
        // Each wait is at most 20 000 ms; a timeout (0) or an error (negative) ends the loop.
        if (poll(&waiting, 1, 20'000) <= 0)
            break;
        char buffer[16];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // No full line means Xvfb did not report a display, so it is killed and reaped before the
    // throw.
    if (number.empty() || number.back() != '\n') {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not come up");
    }
    number.pop_back();
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    ::kill(pid_, SIGTERM);
    int raw = 0;
    // SIGTERM, then a blocking reap retried on EINTR, so the server is gone before the object is.
    while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
}

} // namespace e2e
