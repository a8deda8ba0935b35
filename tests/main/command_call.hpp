// Calls the program's command handler the way the shell does, and waits for
// the answer.
#pragma once

#include "engine/state.hpp"
#include "main/invoke_handler.hpp"
#include "shell/blocking_pool.hpp"
#include "support/wait.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace testing_support {

// handled is false when invoke_handler did not take the command, and answer is then left empty.
struct CallResult {
    bool handled = false;
    std::optional<shell::Answer> answer; // nullopt: no answer within the time limit
};

// Stands in for the shell. It owns the Shared that is registered in ManagedState and the
// BlockingPool passed with each invocation, and it turns the asynchronous responder into a
// blocking call.
class CommandCaller {
  public:
    explicit CommandCaller(
        std::shared_ptr<engine::Shared> shared = std::make_shared<engine::Shared>())
        : shared_(std::move(shared)) {
        // Registers shared_ in state_, whose address each invocation carries, so the test reads
        // the same Shared the handler is given.
        state_.manage(shared_);
    }

    engine::Shared &shared() { return *shared_; }
    const std::shared_ptr<engine::Shared> &shared_ptr() { return shared_; }

    CallResult call(std::string command, nlohmann::json args = nlohmann::json::object(),
                    const setup::CommandSeams &seams = {}) {
        struct Box {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<shell::Answer> answer;
        };
        // The box is shared with the responder, so an answer that comes after call has returned
        // past the time limit still has somewhere to go.
        auto box = std::make_shared<Box>();
        shell::Invocation invocation{std::move(command), std::move(args),
                                     shell::Responder([box](shell::Answer answer) {
                                         std::lock_guard lock(box->mutex);
                                         box->answer = std::move(answer);
                                         box->cv.notify_all();
                                     }),
                                     &state_, &pool_};
        CallResult result;
        result.handled = setup::invoke_handler(invocation, seams);
        invocation.responder = shell::Responder([](shell::Answer) {});
        if (!result.handled)
            return result;
        std::unique_lock lock(box->mutex);
        // Waits at most 60 s. The predicate also covers an answer given before the wait starts,
        // including one given during invoke_handler itself.
        box->cv.wait_for(lock, std::chrono::seconds(60), [&] { return box->answer.has_value(); });
        result.answer = box->answer;
        return result;
    }

    // Until the worker has cleared the running flag; false when it has not
    // within the limit.
    bool wait_for_the_run_to_end(std::chrono::seconds limit = std::chrono::seconds(60)) {
        // Polls every millisecond and reads running under running_mutex.
        return wait_until(
            [&] {
                std::lock_guard lock(shared_->running_mutex);
                return !shared_->running;
            },
            limit, std::chrono::milliseconds(1));
    }

  private:
    std::shared_ptr<engine::Shared> shared_;
    shell::ManagedState state_;
    shell::BlockingPool pool_;
};

} // namespace testing_support
