/*
 * Detects the web view runtime through registry client keys and, when it is absent, downloads its
 * bootstrapper over https into a temporary folder and runs it silently. The presence check tries
 * each key in order and stops at the first that names a real version. One download overload takes
 * the agent factory and URL as parameters; the other supplies the program's settings and URL.
 * Every failure on the download path returns quietly, leaving the caller to check for the runtime
 * again.
 */
#include "main/webview_runtime.hpp"

#include "engine/download.hpp"
#include "engine/settings.hpp"
#include "engine/text.hpp"

#include <array>

namespace setup {
namespace {

constexpr std::string_view kClientId = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct ClientKey {
    platform::RegRoot root;
    std::string_view prefix;
};

constexpr std::array<ClientKey, 3> kClientKeys = {{
    {platform::RegRoot::local_machine, "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\"},
    {platform::RegRoot::local_machine, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\"},
    {platform::RegRoot::current_user, "Software\\Microsoft\\EdgeUpdate\\Clients\\"},
}};

} // namespace

bool webview2_installed(const platform::Registry &registry) {
    for (const auto &key : kClientKeys) {
        // The key path is the prefix followed by kClientId; a key that cannot be opened, or has no
        // pv value, moves the search on to the next entry.
        auto opened = registry.open(key.root, std::string(key.prefix) + std::string(kClientId));
        if (!opened)
            continue;
        auto value = opened->query("pv");
        // The value is already held by value, so the key is released before decoding.
        opened.reset();
        if (!value)
            continue;
        auto version = engine::registry_text(*value);
        if (version && !version->empty() && *version != "0.0.0.0")
            return true;
    }
    return false;
}

engine::AgentSettings bootstrap_agent_settings() {
    engine::AgentSettings settings;
    // The bootstrapper is run as it arrives; it must come over https all the way.
    settings.https_only = true;
    return settings;
}

void bootstrap_webview2() {
    bootstrap_webview2(
        [] { return engine::make_agent(bootstrap_agent_settings(), platform::system_registry()); },
        engine::settings::kWebView2BootstrapperUrl);
}

void bootstrap_webview2(const std::function<engine::Agent()> &new_agent, std::string_view url) {
    const auto folder =
        platform::temp_folder() / platform::path_from_utf8(engine::kSetupFolderName);
    (void)platform::create_directories(folder);
    const auto file = folder / platform::path_from_utf8(kBootstrapperFileName);

    engine::Agent agent = new_agent();
    auto response = agent.get(url);
    if (!response)
        return;
    // The body is held whole and cut at the limit without an error.
    std::string body;
    std::array<char, 65536> buffer;
    // Each read asks for no more than the room left below the limit, so the body never exceeds it:
    // with 100 bytes left, want is 100 even though the buffer holds 65536.
    while (body.size() < kBootstrapperBodyLimit) {
        const std::size_t want = std::min(buffer.size(), kBootstrapperBodyLimit - body.size());
        auto n = response->read(std::span<char>(buffer.data(), want));
        // A read error drops the whole download; a read of zero bytes means the response has
        // ended.
        if (!n)
            return;
        if (*n == 0)
            break;
        body.append(buffer.data(), *n);
    }
    auto out = platform::File::open(file, platform::File::Mode::write_truncate);
    // A failed open, write or close skips the run, so a partly written file is not started; the
    // run's own result is ignored.
    if (!out || !out->write_all(body) || !out->close())
        return;
    (void)platform::run_and_wait(file, {"/silent", "/install"});
}

std::string missing_runtime_message() {
    std::string text = "Talvoran needs Microsoft Edge WebView2, and it could not be installed.\n"
                       "Download Talvoran again from ";
    text += engine::settings::kDownloadPageUrl;
    text += " or install WebView2 from ";
    text += engine::settings::kWebView2BootstrapperUrl;
    return text;
}

} // namespace setup
