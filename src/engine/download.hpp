// The first half of the install job: plan, work folder, and every file of the
// plan brought complete and verified into the work folder.
#pragma once

#include "engine/error.hpp"
#include "engine/job.hpp"
#include "engine/state.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr std::string_view kSetupFolderName = "TalvoranSetup";

// True when the file's SHA-512, in padded standard Base64, equals `expected`
// byte for byte.
Result<bool> file_matches_sha512(const std::filesystem::path &path, std::string_view expected);

struct SpeedMeter {
    std::mutex mutex;
    platform::MonotonicTime last_time;
    std::uint64_t last_bytes = 0;
    double speed = 0;
};

struct ProgressContext {
    const std::uint64_t &progress_base;
    SpeedMeter &meter;
    Shared &shared;
    std::uint64_t total;
    const JobSeams &seams;
};

// Credits `bytes` of the current entry: done, smoothed speed and eta.
void report_progress(const ProgressContext &context, std::uint64_t bytes);

// A version or file name that is exactly one path component.
bool is_single_component(std::string_view text);

// What the first half hands to the second.
struct DownloadedFiles {
    std::string version;
    std::uint64_t total = 0;
    std::filesystem::path work_folder;
    std::vector<std::filesystem::path> final_paths;
};

Result<DownloadedFiles> download_plan_files(Shared &shared, const JobSeams &seams);

} // namespace engine
