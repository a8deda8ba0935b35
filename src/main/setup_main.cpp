/*
 * Starts the program: it makes sure the web view runtime is present and tries the bootstrap once
 * if it is not. It then registers the shared engine state and the command handler on a shell
 * builder, builds the application context on a thread with a large stack, and hands both to the
 * shell's event loop. StartupSeams supplies the registry, bootstrap, message box and context
 * builder so each can be replaced; the no-argument overload fills in the program's own bootstrap
 * and builder.
 */
#include "main/setup_main.hpp"

#include "assets/embedded.hpp"
#include "config/app_context.hpp"
#include "engine/state.hpp"
#include "main/invoke_handler.hpp"
#include "main/webview_runtime.hpp"
#include "shell/app.hpp"
#include "shell/builder.hpp"

#include <iostream>
#include <optional>
#include <pthread.h>

namespace setup {

int setup_main() {
    StartupSeams seams;
    seams.bootstrap = [] { bootstrap_webview2(); };
    seams.build_context = config::build_context_thread_body;
    return setup_main(seams);
}

int setup_main(const StartupSeams &seams) {
    // The check runs again after the bootstrap because the bootstrap reports nothing back; a
    // runtime that is still missing shows the message and exits with status 0.
    if (!webview2_installed(*seams.registry)) {
        if (seams.bootstrap)
            seams.bootstrap();
        if (!webview2_installed(*seams.registry)) {
            seams.message_box("Talvoran", missing_runtime_message());
            return 0;
        }
    }

    shell::Builder builder;
    builder.manage(std::make_shared<engine::Shared>());
    builder.set_command_handler([](const shell::Invocation &call) { return invoke_handler(call); });

    std::optional<std::expected<shell::AppContext, std::string>> context;
    // run_thread_and_wait joins the thread, so context is written before it is read below; that is
    // why the lambda may capture context and seams by reference.
    auto started = platform::run_thread_and_wait(
        kContextThreadStackSize,
        [&context, &seams, provider = assets::embedded_asset_provider()]() mutable {
            pthread_setname_np(pthread_self(), "app-context");
            context = seams.build_context ? seams.build_context(std::move(provider))
                                          : config::build_context_thread_body(std::move(provider));
        });
    if (!started) {
        std::cerr << "unable to create thread with 8MiB stack: " << started.error().text << "\n";
        return 1;
    }
    // Status 101 marks a failed context build, kept apart from 1 for a thread that could not be
    // started.
    if (!*context) {
        std::cerr << "the application context failed during its creation: " << context->error()
                  << "\n";
        return 101;
    }

    // Anything build_and_run returns is printed as an error, with exit status 1.
    auto run = shell::build_and_run(std::move(builder), std::move(**context));
    std::cerr << "Talvoran Setup: " << run.error() << "\n";
    return 1;
}

} // namespace setup
