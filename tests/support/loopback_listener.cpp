#include "support/loopback_listener.hpp"

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testing_support {

struct LoopbackListener::Impl {
    Serve serve;
    int listen_fd = -1;
    std::uint16_t port = 0;
    std::thread acceptor;

    std::mutex mutex;
    bool stopping = false;
    std::set<int> open_fds;
    std::vector<std::thread> workers;

    void accept_loop() {
        // The workers inherit the mask.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // Only this thread's mask changes here, before any worker exists, so each spawned worker
        // starts with SIGPIPE blocked and gets EPIPE from a write to a closed peer.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        while (true) {
            const int fd = accept(listen_fd, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return; // the listening socket was shut down
            }
            // Checked under the lock, so a connection accepted after stop() set stopping is closed
            // at once and never gets a worker that stop() would not join.
            std::lock_guard lock(mutex);
            if (stopping) {
                close(fd);
                return;
            }
            open_fds.insert(fd);
            workers.emplace_back([this, fd] {
                serve(fd);
                // Runs after serve returns, so the descriptor leaves open_fds and is closed under
                // the mutex even when serve ended early.
                release(fd);
            });
        }
    }

    int track(int fd) {
        std::lock_guard lock(mutex);
        if (stopping) {
            close(fd);
            return -1;
        }
        open_fds.insert(fd);
        return fd;
    }

    // Closed under the lock, so stop() never shuts down a reused descriptor.
    void release(int fd) {
        if (fd < 0)
            return;
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
        close(fd);
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            stopping = true;
            // shutdown rather than close: it wakes accept and blocked reads in other threads while
            // the descriptors stay valid; each is closed later by release or below.
            if (listen_fd >= 0)
                shutdown(listen_fd, SHUT_RDWR);
            for (int fd : open_fds)
                shutdown(fd, SHUT_RDWR);
        }
        // The acceptor is joined first, so the workers vector no longer grows while it is
        // iterated.
        if (acceptor.joinable())
            acceptor.join();
        for (auto &worker : workers)
            worker.join();
        if (listen_fd >= 0)
            close(listen_fd);
        listen_fd = -1;
    }
};

LoopbackListener::LoopbackListener(const std::string &name, Serve serve)
    : impl_(std::make_unique<Impl>()) {
    Impl &i = *impl_;
    i.serve = std::move(serve);
    i.listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address has port 0, so bind picks a free port, and getsockname reads the chosen
    // one back into address.
    if (i.listen_fd < 0 || bind(i.listen_fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(i.listen_fd, 16) != 0 ||
        getsockname(i.listen_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        const std::string why = std::strerror(errno);
        if (i.listen_fd >= 0)
            close(i.listen_fd);
        throw std::runtime_error(name + ": " + why);
    }
    i.port = ntohs(address.sin_port);
    // Captures the Impl by reference; it lives on the heap behind impl_, and the destructor's
    // stop() joins this thread before impl_ is freed.
    i.acceptor = std::thread([&i] { i.accept_loop(); });
}

LoopbackListener::~LoopbackListener() {
    impl_->stop();
}

std::uint16_t LoopbackListener::port() const {
    return impl_->port;
}

int LoopbackListener::track(int fd) {
    return impl_->track(fd);
}

void LoopbackListener::release(int fd) {
    impl_->release(fd);
}

void LoopbackListener::stop() {
    impl_->stop();
}

} // namespace testing_support
