// Built-in values of the program, in one place.
#pragma once

#include <array>
#include <string_view>

namespace engine::settings {

inline constexpr std::string_view kWebsiteHost = "talvoran.com";

// fetch_plan tries these in order. Each ends in "/" because "latest.yml" and the entry paths are
// appended straight onto them.
inline constexpr std::array<std::string_view, 2> kUpdateBaseUrls = {
    "https://talvoran.com/desktop/updates/",
    "https://updates.talvoran.com/desktop/updates/",
};

inline constexpr std::string_view kDownloadPageUrl = "https://talvoran.com/download";

inline constexpr std::string_view kWebView2BootstrapperUrl =
    "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

inline constexpr std::string_view kUserAgent = "TalvoranSetup/1.0.1";

} // namespace engine::settings
