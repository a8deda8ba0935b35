// A small pool of threads for jobs that block (network, disk), so that the UI
// loop never waits for them. Threads start on demand, up to a limit.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace shell {

inline constexpr std::size_t kDefaultBlockingThreads = 4;

class BlockingPool {
  public:
    explicit BlockingPool(std::size_t max_threads = kDefaultBlockingThreads);
    // Runs every job still queued, then joins the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool &) = delete;
    BlockingPool &operator=(const BlockingPool &) = delete;

    // Queues a job. False, and the job dropped, when the pool has no thread and
    // cannot start one. A job that throws ends only itself.
    bool spawn(std::function<void()> job);

  private:
    void work();

    std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace shell
