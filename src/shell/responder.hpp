// The one answer to one call of the page: a JSON value or an error text.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace shell {

struct Answer {
    bool ok = false;
    std::string payload; // a JSON text when ok, else the error text
};

// Copies share one call. The first answer wins and later ones are ignored, from
// whichever thread they come; a call whose last copy goes away unanswered is
// rejected, so the page's promise never hangs.
class Responder {
  public:
    // `deliver` gets the answer once, on the thread that gives it; the backend
    // moves it to the UI loop.
    explicit Responder(std::function<void(Answer)> deliver);

    void resolve(const nlohmann::json &value) const;
    // An answer already written as JSON (records with a fixed key order); the
    // page receives it parsed. A text that is not JSON rejects the call instead.
    void resolve_json(std::string json_text) const;
    void reject(std::string error) const;

    bool answered() const;

  private:
    struct Call;
    std::shared_ptr<Call> call_;
};

} // namespace shell
