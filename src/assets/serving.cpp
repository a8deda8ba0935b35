/*
 * Answers the web view's requests from the asset provider. `serve` turns a request path into up to
 * four candidate keys, returns the first one the provider can decompress, and picks its MIME type
 * by suffix. For an HTML key it also builds the page's policy header with `policy_with_hashes`.
 * That function adds the page's script and style hashes to the given policy.
 */
#include "assets/serving.hpp"

#include <array>
#include <vector>

namespace assets {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Module scripts are refused by the web view unless served as JavaScript.
std::string_view mime_type_for(std::string_view key) {
    // The first suffix that matches wins; none of these is a suffix of another, so the order does
    // not change the result. An unknown suffix gets octet-stream.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain"},
    }};
    for (const auto &[suffix, type] : kTypes) {
        if (ends_with(key, suffix)) {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace

std::string policy_with_hashes(std::string_view policy, std::span<const HashEntry> hashes) {
    std::vector<std::string> directives;
    // The `<=` also takes the piece after the last ';'. Pieces left empty after trimming spaces
    // are dropped, so "a; ;b;" gives "a" and "b".
    for (std::size_t start = 0; start <= policy.size();) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) {
            end = policy.size();
        }
        std::string_view directive = policy.substr(start, end - start);
        while (!directive.empty() && directive.front() == ' ') {
            directive.remove_prefix(1);
        }
        while (!directive.empty() && directive.back() == ' ') {
            directive.remove_suffix(1);
        }
        if (!directive.empty()) {
            directives.emplace_back(directive);
        }
        start = end + 1;
    }
    for (const HashEntry &hash : hashes) {
        const std::string_view name = hash.kind == HashKind::script ? "script-src" : "style-src";
        bool added = false;
        for (std::string &directive : directives) {
            // Matching the bare name or the name plus a space keeps "script-src-elem" from
            // counting as "script-src". A directive added at the end matches later hashes of its
            // kind.
            if (directive == name || directive.starts_with(std::string(name) + " ")) {
                directive += ' ';
                directive += hash.source;
                added = true;
                break;
            }
        }
        if (!added) {
            directives.push_back(std::string(name) + " " + std::string(hash.source));
        }
    }
    // The directives are joined again with "; ", so the result is rewritten even when there are no
    // hashes.
    std::string out;
    for (const std::string &directive : directives) {
        if (!out.empty()) {
            out += "; ";
        }
        out += directive;
    }
    return out;
}

std::optional<ServedFile> serve(const AssetProvider &provider, std::string_view policy,
                                std::string_view request_path) {
    std::string path(request_path.starts_with('/') ? request_path.substr(1) : request_path);
    if (path.empty()) {
        path = "index.html";
    }
    // "/docs" tries "/docs", "/docs.html", "/docs/index.html", then "/index.html". Any path that
    // finds nothing else gets the index page.
    const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                                "index.html"};
    for (const std::string &candidate : candidates) {
        std::string key = "/" + candidate;
        std::optional<Bytes> body = provider.get(key);
        if (!body) {
            continue;
        }
        ServedFile served{std::move(key), std::move(*body), {}, std::nullopt};
        served.mime_type = mime_type_for(served.key);
        // The policy uses the key that answered, not the request path.
        if (ends_with(served.key, ".html")) {
            served.content_security_policy =
                policy_with_hashes(policy, provider.hashes_for_page(served.key));
        }
        return served;
    }
    return std::nullopt;
}

} // namespace assets
