#include "shell/blocking_pool.hpp"

#include <system_error>
#include <utility>

namespace shell {

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto &thread : threads_)
        thread.join();
}

bool BlockingPool::spawn(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    // Every idle thread already has a queued job waiting for it: start another.
    if (idle_ <= jobs_.size() && threads_.size() < max_threads_) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            if (threads_.empty())
                return false;
        }
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    wake_.notify_one();
    return true;
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty())
            return; // stopping, nothing left
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // The job answers its own call; its Responder rejects when it is dropped.
        }
        job = nullptr;
        lock.lock();
    }
}

} // namespace shell
