/*
 * Serves the page's commands from the shared state. prepare_blocking fetches a plan and stores it
 * under plan_mutex, and start claims the running flag, resets the status and hands
 * worker_thread_body to the launcher. The worker writes any failure into the status before
 * clearing the flag. Each step holds one mutex at a time, and status returns a copy taken under
 * its lock.
 */
#include "main/commands.hpp"

namespace setup {

// Length is checked before the letters: fr stays fr, while en-US (five bytes) and FR both become
// en; an empty text passes through unchanged.
std::string accepted_language(std::string lang) {
    if (lang.size() >= 4)
        return "en";
    for (char c : lang)
        if (c < 'a' || c > 'z')
            return "en";
    return lang;
}

std::expected<engine::PrepareInfo, std::string>
prepare_blocking(std::shared_ptr<engine::Shared> shared) {
    auto plan = engine::fetch_plan();
    // Only the code word reaches the page; the failure's detail is dropped.
    if (!plan)
        return std::unexpected(std::string(plan.error().code));
    engine::PrepareInfo info;
    info.version = plan->version;
    info.arch = std::string(engine::machine_arch());
    // Unsigned addition wraps modulo 2^64, as the answer's size does.
    info.size = plan->installer.size + (plan->package ? plan->package->size : 0);
    std::lock_guard lock(shared->plan_mutex);
    shared->plan = std::move(*plan);
    return info;
}

void worker_thread_body(std::shared_ptr<engine::Shared> shared, bool desktop, bool autostart,
                        std::string lang, const InstallJob &job) {
    auto result = job(shared, desktop, autostart, std::move(lang));
    if (!result) {
        std::lock_guard lock(shared->status_mutex);
        shared->status.phase = "error";
        shared->status.code = std::string(result.error().code);
        shared->status.detail = std::move(result.error().detail);
    }
    // The flag is cleared only after the error is written, so a new start, whose status reset
    // follows its claim of the flag, cannot have that reset overwritten by this run's failure.
    std::lock_guard lock(shared->running_mutex);
    shared->running = false;
}

void start(const std::shared_ptr<engine::Shared> &shared, bool desktop, bool autostart,
           std::string lang, const CommandSeams &seams) {
    {
        // Testing and setting under one lock lets only one of two concurrent starts launch; the
        // other returns without touching the status.
        std::lock_guard lock(shared->running_mutex);
        if (shared->running)
            return;
        shared->running = true;
    }
    {
        std::lock_guard lock(shared->status_mutex);
        shared->status = engine::InstallStatus{"download", 0, 0, 0, 0, "", ""};
    }
    lang = accepted_language(std::move(lang));
    // The closure holds its own copies of the shared pointer and the job, so the state stays alive
    // until the worker finishes and the worker does not depend on seams.
    auto launched =
        seams.launch(kWorkerStackSize, [shared, desktop, autostart, lang = std::move(lang),
                                        job = seams.job]() mutable {
            worker_thread_body(std::move(shared), desktop, autostart, std::move(lang), job);
        });
    if (!launched) {
        // No worker will ever end this run: end it here as a failed run, so
        // that Try again can start a new one. The page shows an install
        // failure with its detail, so the detail is the short system code.
        {
            std::lock_guard lock(shared->status_mutex);
            shared->status.phase = "error";
            shared->status.code = std::string(engine::kCodeInstall);
            shared->status.detail = launched.error().os_code
                                        ? std::to_string(*launched.error().os_code)
                                        : launched.error().text;
        }
        std::lock_guard lock(shared->running_mutex);
        shared->running = false;
    }
}

engine::InstallStatus status(engine::Shared &shared) {
    std::lock_guard lock(shared.status_mutex);
    return shared.status;
}

} // namespace setup
