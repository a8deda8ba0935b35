// Reads the page in the program's window through the web view's remote
// inspector (WEBKIT_INSPECTOR_HTTP_SERVER): a WebSocket to the inspector
// server, and Runtime.evaluate in the page's target. The tests read what the
// page shows (its view, its texts, where its buttons are) this way and act on
// it like a user, with real clicks.
#pragma once

#include "e2e/process.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace e2e {

class Inspector {
  public:
    // Connects to the inspector server on this loopback port and waits for
    // the page's target; throws when there is none by the deadline.
    Inspector(std::uint16_t port, Clock::time_point deadline);
    ~Inspector();
    Inspector(const Inspector &) = delete;
    Inspector &operator=(const Inspector &) = delete;

    // The value of a script expression (as JSON), or nullopt when it threw,
    // the page went away, or no answer came within `timeout`.
    std::optional<nlohmann::json> evaluate(const std::string &expression,
                                           Clock::duration timeout = std::chrono::seconds(5));

  private:
    bool send_text(const std::string &text);
    std::optional<std::string> receive(Clock::time_point deadline);

    int socket_ = -1;
    std::string pending_; // bytes read past the last message
    std::string target_;
    int next_id_ = 1;
};

} // namespace e2e
