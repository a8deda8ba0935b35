// A listening socket on 127.0.0.1 and a free port, for the test servers that
// speak raw bytes: each connection is served on a thread of its own and closed
// when its serving returns. stop() shuts down the listening socket and every
// tracked one, so that blocked reads end, then joins the threads. A write to a
// peer that has gone fails instead of raising SIGPIPE in these threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace testing_support {

class LoopbackListener {
  public:
    using Serve = std::function<void(int fd)>;

    // `name` goes into the error thrown when the socket cannot be made.
    LoopbackListener(const std::string &name, Serve serve);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;

    std::uint16_t port() const;
    // Another socket that stop() shuts down, such as one to an upstream server:
    // `fd`, or -1 (with `fd` closed) once stopping.
    int track(int fd);
    // Closes a tracked socket; -1 is ignored.
    void release(int fd);
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace testing_support
