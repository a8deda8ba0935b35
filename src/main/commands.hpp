// The engine's side of the page's three commands.
#pragma once

#include "engine/install.hpp"
#include "engine/state.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace setup {

inline constexpr std::size_t kWorkerStackSize = 2'097'152;

// Starts the worker; the program's is a detached thread with a 2 MiB stack.
using WorkerLauncher =
    std::function<platform::IoResult<void>(std::size_t stack_size, std::function<void()> body)>;

// The job the worker runs; the program's is engine::run_install.
using InstallJob =
    std::function<engine::Result<void>(std::shared_ptr<engine::Shared>, bool, bool, std::string)>;

struct CommandSeams {
    WorkerLauncher launch = platform::start_detached_thread;
    InstallJob job = [](std::shared_ptr<engine::Shared> shared, bool desktop, bool autostart,
                        std::string lang) {
        return engine::run_install(std::move(shared), desktop, autostart, std::move(lang));
    };
};

// One to three lower-case ASCII letters, or the empty text; anything else is "en".
std::string accepted_language(std::string lang);

// Fetches the plan and stores it; the failure's code word alone otherwise.
std::expected<engine::PrepareInfo, std::string>
prepare_blocking(std::shared_ptr<engine::Shared> shared);

void start(const std::shared_ptr<engine::Shared> &shared, bool desktop, bool autostart,
           std::string lang, const CommandSeams &seams = {});

engine::InstallStatus status(engine::Shared &shared);

void worker_thread_body(std::shared_ptr<engine::Shared> shared, bool desktop, bool autostart,
                        std::string lang, const InstallJob &job);

} // namespace setup
