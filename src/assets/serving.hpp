// How a request of the web view is answered from the asset provider.
#pragma once

#include "assets/asset_provider.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace assets {

struct ServedFile {
    std::string key; // the provider key that answered, e.g. "/index.html"
    Bytes body;
    std::string_view mime_type;
    // Set for ".html" keys only: the policy with the page's hashes added.
    std::optional<std::string> content_security_policy;
};

// `request_path` is the URL's path (no query), e.g. "/" or "/app.js". Tries the
// path, path + ".html", path + "/index.html", then "index.html"; nothing when
// none of them answers (the shell's not-found answer).
std::optional<ServedFile> serve(const AssetProvider &provider, std::string_view policy,
                                std::string_view request_path);

// The policy with script entries added to "script-src" and style entries to "style-src".
std::string policy_with_hashes(std::string_view policy, std::span<const HashEntry> hashes);

} // namespace assets
