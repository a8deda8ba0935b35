// Making sure the web view runtime is there before any window exists.
#pragma once

#include "engine/agent.hpp"
#include "engine/settings.hpp"
#include "platform/platform.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace setup {

inline constexpr std::size_t kBootstrapperBodyLimit = 52'428'800;
inline constexpr std::string_view kBootstrapperFileName = "MicrosoftEdgeWebview2Setup.exe";

// True when a client key of the runtime names a real version.
bool webview2_installed(const platform::Registry &registry);

// Downloads the bootstrapper into the temporary folder's TalvoranSetup, runs it
// silently and waits for it. Every failure is silent.
void bootstrap_webview2();
void bootstrap_webview2(const std::function<engine::Agent()> &new_agent, std::string_view url);

// The agent settings of the bootstrap download.
engine::AgentSettings bootstrap_agent_settings();

// The text of the message box shown when the runtime is still missing.
std::string missing_runtime_message();

} // namespace setup
