// The HTTP agent: one configured client, made anew for each use and never
// shared between threads. Every request of the engine goes through one.
#pragma once

#include "engine/error.hpp"
#include "engine/settings.hpp"
#include "platform/platform.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace engine {

// A failed request: the server answered 400 or more (`status` set), or the
// transport failed (invalid URL, resolution, connection, proxy, TLS, time-out,
// too many redirects, a redirect from https to anything else, malformed answer).
struct HttpFailure {
    enum class Kind { status, transport };
    Kind kind = Kind::transport;
    long status = 0;
    std::string text;
};

// What an agent is configured with. The program uses the defaults; tests may
// shorten the time-outs or trust their own certificate authority.
struct AgentSettings {
    std::string user_agent{settings::kUserAgent};
    std::chrono::seconds connect_timeout{15};
    std::chrono::seconds read_timeout{60};
    long max_redirects = 4;
    std::optional<std::filesystem::path> extra_ca_file;
    // Only https, for the request and every redirect: for a download that is
    // run without a digest to check it against.
    bool https_only = false;
};

// The proxy an agent uses, as the address rules accept it.
struct ProxyAddress {
    enum class Kind { http, socks };
    Kind kind = Kind::http;
    std::string scheme; // "http", "socks4", "socks4a", "socks5"
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> user;
    std::optional<std::string> password;

    friend bool operator==(const ProxyAddress &, const ProxyAddress &) = default;
};

// The proxy address rules: nullopt when the address is refused.
std::optional<ProxyAddress> parse_proxy_address(std::string_view address);

// The inputs of the proxy decision, read by `make_agent` on every call.
struct ProxyInputs {
    platform::EnvVar https_proxy_upper;             // HTTPS_PROXY
    platform::EnvVar https_proxy_lower;             // https_proxy
    bool internet_settings_open = false;            // the key could be opened
    std::optional<platform::RegValue> proxy_enable; // ProxyEnable
    std::optional<platform::RegValue> proxy_server; // ProxyServer
};

ProxyInputs read_proxy_inputs(const platform::Registry &registry);
// The proxy decision as a pure function: nullopt for a direct connection.
std::optional<ProxyAddress> decide_proxy(const ProxyInputs &inputs);

class Response;

class Agent {
  public:
    Agent(AgentSettings settings, std::optional<ProxyAddress> proxy);
    Agent(Agent &&) noexcept;
    Agent &operator=(Agent &&) noexcept;
    ~Agent();

    // GET `url` with at most one added header. An answer from 300 to 398 with
    // a Location that curl takes is followed, up to `max_redirects` times,
    // except from https to another scheme, which fails the request before the
    // target is asked; curl drops the body of such an answer. A 399 with such a
    // Location fails. The added header goes with every request, but for an
    // Authorization or a Cookie, which go only to the scheme, host and port of
    // the first. A final status of 400 or more is a failure of kind `status`.
    // Returns once the head of the final answer has arrived. A new request ends
    // the transfer of the agent's previous Response, whose reads then fail.
    std::expected<Response, HttpFailure>
    get(std::string_view url,
        std::optional<std::pair<std::string, std::string>> header = std::nullopt);

    struct Connection;

  private:
    AgentSettings settings_;
    std::optional<ProxyAddress> proxy_;
    std::shared_ptr<Connection> connection_;
};

// An answer whose head has arrived; the body is read from it piece by piece.
// It stays valid after its agent is dropped.
class Response {
  public:
    Response(Response &&) noexcept;
    Response &operator=(Response &&) noexcept;
    ~Response();

    long status() const { return status_; }
    // Reads the next piece of the body into buffer; 0 at the end of the body.
    platform::IoResult<std::size_t> read(std::span<char> buffer);
    // The whole body as UTF-8 text, invalid sequences replaced by U+FFFD; a body
    // longer than `limit` fails as a read error.
    platform::IoResult<std::string> read_text(std::size_t limit = kTextLimit);

    static constexpr std::size_t kTextLimit = 10'485'760;

  private:
    friend class Agent;
    Response(std::shared_ptr<Agent::Connection> connection, long status);
    void release();
    std::shared_ptr<Agent::Connection> connection_;
    // The agent's transfer this answer belongs to; a newer request ends it.
    std::uint64_t transfer_ = 0;
    long status_ = 0;
};

// A new agent with the program's settings and the proxy decided now from the
// environment and the user's Internet Settings.
Agent make_agent();
Agent make_agent(const AgentSettings &settings, const platform::Registry &registry);

} // namespace engine
