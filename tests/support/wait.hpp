// Waiting in tests: a condition is looked at until it holds or a limit passes.
// Limits are sized for a small, busy machine; a wait ends as soon as its
// condition holds, so a long limit costs nothing when all is well.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

// True as soon as `done()` holds; false once `limit` has passed without it.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::steady_clock::duration limit,
                std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(interval);
    }
}

} // namespace testing_support
