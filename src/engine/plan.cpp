/*
 * Finds what one install downloads. fetch_plan_from tries each feed base in turn: it requests
 * "latest.yml", reads the text, parses it with read_manifest, and hands the Manifest to
 * choose_plan. A failed request or read moves on to the next base, but a feed that fails to parse
 * ends the search at once. choose_plan picks the installer and the package for the machine's
 * architecture, and turns the feed's paths into download URLs and local file names through
 * entry_url and entry_file_name.
 */
#include "engine/plan.hpp"

#include "engine/agent.hpp"
#include "engine/settings.hpp"

#include <algorithm>

namespace engine {
namespace {

// Compares only the last four bytes and folds only ASCII capitals, so "Setup.EXE" matches; a URL
// shorter than four bytes never does.
bool ends_with_exe(std::string_view url) {
    if (url.size() < 4)
        return false;
    std::string tail(url.substr(url.size() - 4));
    for (char &c : tail)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return tail == ".exe";
}

PlanEntry make_entry(std::string_view base, std::string_view path,
                     const std::optional<std::string> &sha512, std::uint64_t size) {
    return PlanEntry{entry_url(base, path), entry_file_name(path), sha512, size};
}

} // namespace

std::string entry_url(std::string_view base, std::string_view path) {
    if (path.starts_with("https://") || path.starts_with("http://"))
        return std::string(path);
    while (path.starts_with('/'))
        path.remove_prefix(1);
    std::string url(base);
    url += path;
    return url;
}

std::string entry_file_name(std::string_view path) {
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        path.remove_prefix(slash + 1);
    if (auto query = path.find('?'); query != std::string_view::npos)
        path = path.substr(0, query);
    return std::string(path);
}

std::string_view machine_arch() {
    return platform::native_arch();
}

Result<InstallPlan> choose_plan(const Manifest &manifest, std::string_view base,
                                std::string_view arch) {
    InstallPlan plan;
    plan.version = manifest.version;

    // The first .exe is kept as a fallback, and any URL containing "Web-Setup" replaces it and
    // stops the scan. For [App-Setup.exe, App-Web-Setup.exe], the second is chosen.
    const FileEntry *installer = nullptr;
    for (const auto &file : manifest.files) {
        if (!ends_with_exe(file.url))
            continue;
        if (installer == nullptr)
            installer = &file;
        if (file.url.find("Web-Setup") != std::string::npos) {
            installer = &file;
            break;
        }
    }
    if (installer != nullptr) {
        plan.installer =
            make_entry(base, installer->url, installer->sha512, installer->size.value_or(0));
    } else if (manifest.path) {
        plan.installer = make_entry(base, *manifest.path, manifest.sha512, 0);
    } else {
        return std::unexpected(error_with_message(kCodeManifest, "no installer in latest.yml"));
    }

    // A package map that is absent or empty leaves plan.package unset. So does a map holding
    // neither the machine's architecture nor "x64"; neither case is an error.
    if (manifest.packages && !manifest.packages->empty()) {
        auto found = manifest.packages->find(std::string(arch));
        if (found == manifest.packages->end())
            found = manifest.packages->find("x64");
        if (found != manifest.packages->end()) {
            const PackageEntry &package = found->second;
            plan.package = make_entry(base, package.path, package.sha512, package.size.value_or(0));
        }
    }
    return plan;
}

std::vector<std::string> feed_bases(const std::vector<std::string> &builtin_bases) {
    auto variable = platform::read_env("TALVORAN_UPDATES_URL");
    // Any state other than present falls back to the built-in list; a present variable replaces
    // the whole list.
    if (variable.state != platform::EnvVar::State::present)
        return builtin_bases;
    std::string base = std::move(variable.text);
    // Adds a trailing slash so that "latest.yml" and the relative entry paths can be appended
    // directly.
    if (!base.ends_with('/'))
        base.push_back('/');
    return {base};
}

Result<InstallPlan> fetch_plan_from(const std::vector<std::string> &builtin_bases) {
    Agent agent = make_agent();
    // This starting error survives only when the base list is empty.
    InstallError last_error{kCodeNetwork, "no feed base"};
    for (const auto &base : feed_bases(builtin_bases)) {
        auto response = agent.get(base + "latest.yml");
        if (!response) {
            last_error = network_error(std::move(response.error()));
            continue;
        }
        auto text = response->read_text();
        if (!text) {
            last_error = error_from_io(kCodeNetwork, std::move(text.error()));
            continue;
        }
        auto manifest = read_manifest(*text);
        if (!manifest)
            return std::unexpected(error_with_message(kCodeManifest, manifest.error()));
        // Passes the base that served the feed, so relative paths resolve against that same host.
        return choose_plan(*manifest, base, machine_arch());
    }
    return std::unexpected(std::move(last_error));
}

Result<InstallPlan> fetch_plan() {
    return fetch_plan_from({settings::kUpdateBaseUrls.begin(), settings::kUpdateBaseUrls.end()});
}

} // namespace engine
