// The install job: the seams through which it meets time and the network.
#pragma once

#include "engine/agent.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <functional>

namespace engine {

// The program uses the defaults; tests replace the sleep and the clock so that
// back-offs cost no time, and the agent factory to shorten time-outs.
struct JobSeams {
    std::function<platform::MonotonicTime()> now = platform::monotonic_now;
    std::function<void(std::chrono::milliseconds)> sleep = platform::sleep_for;
    std::function<Agent()> new_agent = [] { return make_agent(); };
};

} // namespace engine
