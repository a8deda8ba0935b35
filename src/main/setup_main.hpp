// The program's start-up: the runtime check, the shared state, the context
// built on its own thread, then the shell's event loop.
#pragma once

#include "assets/asset_provider.hpp"
#include "platform/platform.hpp"
#include "shell/context.hpp"

#include <expected>
#include <string>

#include <functional>
#include <string_view>

namespace setup {

inline constexpr std::size_t kContextThreadStackSize = 8'388'608;

struct StartupSeams {
    const platform::Registry *registry = &platform::system_registry();
    std::function<void()> bootstrap;
    std::function<void(std::string_view caption, std::string_view text)> message_box =
        platform::show_error_message;
    // The context thread's body; the program's is config::build_context_thread_body.
    std::function<std::expected<shell::AppContext, std::string>(assets::AssetProvider)>
        build_context;
};

// Returns the process's exit status when it ends without running the event
// loop; while the loop runs it does not return.
int setup_main();
int setup_main(const StartupSeams &seams);

} // namespace setup
