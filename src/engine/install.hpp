// The install job, whole: download half, then settings files, installer run,
// shortcut, clean-up and phase "done".
#pragma once

#include "engine/download.hpp"
#include "engine/error.hpp"
#include "engine/job.hpp"
#include "engine/state.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace engine {

Result<void> run_install(std::shared_ptr<Shared> shared, bool desktop, bool autostart,
                         std::string lang);
Result<void> run_install(std::shared_ptr<Shared> shared, bool desktop, bool autostart,
                         std::string lang, const JobSeams &seams);

// Writes `bytes` to the ".json.tmp" sibling of `target`, then renames it over `target`.
Result<void> write_json_atomically(const std::filesystem::path &target, std::string_view bytes);

// Nesting deeper than this in settings.json counts as not JSON. No real
// settings file comes near it, and writing the value back recurses once per
// level, which the worker's 2 MiB stack holds at this depth with a wide margin
// (also in sanitizer builds, whose frames are much larger).
inline constexpr int kSettingsDepthLimit = 256;

// The two settings texts, exactly as written.
std::string updated_settings_json(const std::filesystem::path &settings_file, bool autostart);
std::string first_run_json(bool autostart, bool desktop, std::string_view lang,
                           std::string_view version);

} // namespace engine
