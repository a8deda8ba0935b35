// The install plan: what one install downloads, and how it is found.
#pragma once

#include "engine/error.hpp"
#include "engine/manifest.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct PlanEntry {
    std::string url;
    std::string name;
    std::optional<std::string> sha512;
    std::uint64_t size = 0;

    friend bool operator==(const PlanEntry &, const PlanEntry &) = default;
};

struct InstallPlan {
    std::string version;
    PlanEntry installer;
    std::optional<PlanEntry> package;

    friend bool operator==(const InstallPlan &, const InstallPlan &) = default;
};

// Reads the feed from the first base that answers and chooses the files.
Result<InstallPlan> fetch_plan();
// The same over the given bases; used where the built-in bases would be.
Result<InstallPlan> fetch_plan_from(const std::vector<std::string> &builtin_bases);

// The feed bases: TALVORAN_UPDATES_URL alone when it is set, else the built-in ones.
std::vector<std::string> feed_bases(const std::vector<std::string> &builtin_bases);

// Chooses the installer and the package of a feed read from `base`.
Result<InstallPlan> choose_plan(const Manifest &manifest, std::string_view base,
                                std::string_view arch);

std::string entry_url(std::string_view base, std::string_view path);
std::string entry_file_name(std::string_view path);
std::string_view machine_arch();

} // namespace engine
