// The proxy decision: the environment first, then the user's Internet Settings,
// and the rules an address must meet before an agent uses it.
#include "engine/agent.hpp"
#include "engine/text.hpp"

#include <charconv>

namespace engine {
namespace {

constexpr std::string_view kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The text of the variable that is taken: HTTPS_PROXY unless it is absent or not
// text, then https_proxy. nullopt when neither is taken.
std::optional<std::string_view> environment_text(const ProxyInputs &inputs) {
    if (inputs.https_proxy_upper.state == platform::EnvVar::State::present)
        return inputs.https_proxy_upper.text;
    if (inputs.https_proxy_lower.state == platform::EnvVar::State::present)
        return inputs.https_proxy_lower.text;
    return std::nullopt;
}

// Exactly four bytes holding 1, in the byte order the type names.
bool proxy_enabled(const platform::RegValue &value) {
    if (value.data.size() != 4)
        return false;
    const auto &b = value.data;
    std::uint32_t number = 0;
    if (value.type == platform::kRegDword)
        number = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    else if (value.type == platform::kRegDwordBigEndian)
        number = b[3] | (b[2] << 8) | (b[1] << 16) | (std::uint32_t(b[0]) << 24);
    else
        return false;
    return number == 1;
}

// The piece for https, else the piece for http, else the whole text. Pieces are
// matched as they stand, without trimming.
std::string select_proxy_server(std::string_view text) {
    std::optional<std::string_view> http;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(';', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        if (piece.starts_with("https="))
            return std::string(piece.substr(6));
        if (!http && piece.starts_with("http="))
            http = piece.substr(5);
        start = end + 1;
    }
    return std::string(http.value_or(text));
}

// A decimal port from 1 to 65535; anything else counts as no port.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

} // namespace

std::optional<ProxyAddress> parse_proxy_address(std::string_view address) {
    while (!address.empty() && address.back() == '/')
        address.remove_suffix(1);

    ProxyAddress proxy;
    if (const std::size_t sep = address.find("://"); sep != std::string_view::npos) {
        const std::string_view scheme = address.substr(0, sep);
        if (scheme == "http") {
            proxy.kind = ProxyAddress::Kind::http;
        } else if (scheme == "socks4" || scheme == "socks4a" || scheme == "socks5") {
            proxy.kind = ProxyAddress::Kind::socks;
        } else if (scheme == "socks") {
            proxy.kind = ProxyAddress::Kind::socks;
            proxy.scheme = "socks5";
        } else {
            return std::nullopt;
        }
        if (proxy.scheme.empty())
            proxy.scheme = std::string(scheme);
        address.remove_prefix(sep + 3);
    } else {
        proxy.scheme = "http";
    }

    // The last "@" ends the credentials, so a password may hold "@"; the first
    // ":" in them ends the user name, so a password may hold ":".
    if (const std::size_t at = address.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = address.substr(0, at);
        const std::size_t colon = credentials.find(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == credentials.size())
            return std::nullopt;
        proxy.user = std::string(credentials.substr(0, colon));
        proxy.password = std::string(credentials.substr(colon + 1));
        address.remove_prefix(at + 1);
    }

    // A path after the host names nothing a proxy uses.
    address = address.substr(0, address.find('/'));

    std::string_view host;
    std::string_view port;
    if (address.starts_with('[')) {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = address.substr(0, close + 1);
        const std::string_view rest = address.substr(close + 1);
        if (rest.starts_with(':'))
            port = rest.substr(1);
    } else {
        const std::size_t colon = address.find(':');
        host = address.substr(0, colon);
        if (colon != std::string_view::npos)
            port = address.substr(colon + 1);
    }
    if (host.empty() || host == "[]")
        return std::nullopt;
    proxy.host = std::string(host);
    const std::uint16_t default_port = proxy.kind == ProxyAddress::Kind::http ? 80 : 1080;
    proxy.port = parse_port(port).value_or(default_port);
    return proxy;
}

std::optional<ProxyAddress> decide_proxy(const ProxyInputs &inputs) {
    if (const auto text = environment_text(inputs); text && !text->empty())
        return parse_proxy_address(*text);
    if (!inputs.internet_settings_open)
        return std::nullopt;
    const bool enabled = inputs.proxy_enable && proxy_enabled(*inputs.proxy_enable);
    const std::optional<std::string> server =
        inputs.proxy_server ? registry_text(*inputs.proxy_server) : std::nullopt;
    if (!enabled || !server || server->empty())
        return std::nullopt;
    std::string selected = select_proxy_server(*server);
    if (selected.find("://") == std::string::npos)
        selected.insert(0, "http://");
    return parse_proxy_address(selected);
}

ProxyInputs read_proxy_inputs(const platform::Registry &registry) {
    ProxyInputs inputs;
    inputs.https_proxy_upper = platform::read_env("HTTPS_PROXY");
    inputs.https_proxy_lower = platform::read_env("https_proxy");
    // A variable with an address decides alone: the registry is not consulted.
    if (const auto text = environment_text(inputs); text && !text->empty())
        return inputs;
    const auto key = registry.open(platform::RegRoot::current_user, kInternetSettingsKey);
    if (!key)
        return inputs;
    inputs.internet_settings_open = true;
    if (auto value = key->query("ProxyEnable"))
        inputs.proxy_enable = std::move(*value);
    if (auto value = key->query("ProxyServer"))
        inputs.proxy_server = std::move(*value);
    return inputs;
}

} // namespace engine
