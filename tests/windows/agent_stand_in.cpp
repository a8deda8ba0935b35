// There is no HTTP client in the Windows build here (no Windows build of
// libcurl), yet the start-up code's object file names the agent. This stand-in
// lets it link: every request fails as a transport failure, as it would with
// no network, and the proxy is decided as the real agent decides it.
#include "engine/agent.hpp"

namespace engine {

struct Agent::Connection {};

namespace {

constexpr std::string_view kNoClient = "no HTTP client in the Windows test build";

} // namespace

Agent::Agent(AgentSettings settings, std::optional<ProxyAddress> proxy)
    : settings_(std::move(settings)), proxy_(std::move(proxy)) {}
Agent::Agent(Agent &&) noexcept = default;
Agent &Agent::operator=(Agent &&) noexcept = default;
Agent::~Agent() = default;

std::expected<Response, HttpFailure>
Agent::get(std::string_view, std::optional<std::pair<std::string, std::string>>) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::transport, 0, std::string(kNoClient)});
}

Response::Response(Response &&) noexcept = default;
Response &Response::operator=(Response &&) noexcept = default;
Response::~Response() = default;

platform::IoResult<std::size_t> Response::read(std::span<char>) {
    return std::unexpected(platform::io_error_message(std::string(kNoClient)));
}

platform::IoResult<std::string> Response::read_text(std::size_t) {
    return std::unexpected(platform::io_error_message(std::string(kNoClient)));
}

Agent make_agent(const AgentSettings &settings, const platform::Registry &registry) {
    return Agent(settings, decide_proxy(read_proxy_inputs(registry)));
}

Agent make_agent() {
    return make_agent(AgentSettings{}, platform::system_registry());
}

} // namespace engine
