// The demo's update server: serves a release folder on a free loopback port,
// with Range support, optionally paced so that a download lasts a moment.
// Prints its base address on the first line, then serves until SIGINT/SIGTERM.
//
//   talvoran-demo-server <folder> [bytes per second]
#include "support/serve_folder.hpp"
#include "support/test_server.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>

int main(int argc, char **argv) {
    std::size_t rate = 0;
    if (argc == 3) {
        const std::string_view text = argv[2];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), rate);
        if (error != std::errc() || end != text.data() + text.size())
            argc = 0;
    }
    if ((argc != 2 && argc != 3) || !std::filesystem::is_directory(argv[1])) {
        std::cerr << "usage: talvoran-demo-server <release folder> [bytes per second]\n";
        return 2;
    }

    // Block the signals before the server's threads start, so that only
    // sigwait below sees them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        testing_support::TestServer server;
        testing_support::serve_folder(server, argv[1],
                                      [rate](std::string_view, testing_support::Reply reply) {
                                          return std::move(reply).pacing(rate);
                                      });
        std::cout << server.origin() << "/" << std::endl;
        int signal = 0;
        sigwait(&stop, &signal);
    } catch (const std::exception &error) {
        std::cerr << "talvoran-demo-server: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
