// What the program gives the shell before the application is built: managed
// state, the one command handler and the shell's defaults.
#pragma once

#include "shell/blocking_pool.hpp"
#include "shell/invocation.hpp"
#include "shell/state.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace shell {

struct Builder {
    ManagedState state;
    // Without a handler every program command is unknown.
    CommandHandler command_handler;
    std::size_t blocking_threads = kDefaultBlockingThreads;

    // Keyed by type: a second value of the same type is ignored.
    template <class T> Builder &manage(std::shared_ptr<T> value) {
        state.manage(std::move(value));
        return *this;
    }

    Builder &set_command_handler(CommandHandler handler) {
        command_handler = std::move(handler);
        return *this;
    }
};

} // namespace shell
