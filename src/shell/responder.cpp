/*
 * Implements Responder over a shared Call that every copy points to. The atomic flag lets exactly
 * one answer reach `deliver` from any thread. When the last copy is dropped, Call's destructor
 * rejects a call that is still unanswered, on the thread that drops it.
 */
#include "shell/responder.hpp"

#include <atomic>
#include <utility>

namespace shell {

struct Responder::Call {
    explicit Call(std::function<void(Answer)> deliver) : deliver(std::move(deliver)) {}

    std::function<void(Answer)> deliver;
    std::atomic<bool> answered{false};

    void answer(Answer answer) {
        // exchange returns the earlier value, so only the first caller sees false and delivers the
        // answer.
        if (answered.exchange(true))
            return;
        deliver(std::move(answer));
    }

    ~Call() {
        // This runs when the last Responder copy is destroyed, on whichever thread that happens to
        // be.
        if (!answered.load())
            deliver(Answer{false, "the command ended without an answer"});
    }
};

Responder::Responder(std::function<void(Answer)> deliver)
    : call_(std::make_shared<Call>(std::move(deliver))) {}

void Responder::resolve(const nlohmann::json &value) const {
    // Text that is not UTF-8 must not throw out of an answer: it is replaced.
    call_->answer(
        Answer{true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

void Responder::resolve_json(std::string json_text) const {
    // accept only validates the text, without building a value. A non-JSON text becomes a reject
    // and takes the answer slot itself.
    if (!nlohmann::json::accept(json_text)) {
        reject("the command answered with a text that is not JSON");
        return;
    }
    call_->answer(Answer{true, std::move(json_text)});
}

void Responder::reject(std::string error) const {
    call_->answer(Answer{false, std::move(error)});
}

bool Responder::answered() const {
    return call_->answered.load();
}

} // namespace shell
