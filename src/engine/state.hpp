// The engine's shared state and the two records it answers the page with.
#pragma once

#include "engine/plan.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace engine {

struct InstallStatus {
    std::string phase;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double speed = 0;
    double eta = 0;
    std::string code;
    std::string detail;

    friend bool operator==(const InstallStatus &, const InstallStatus &) = default;
};

struct PrepareInfo {
    std::string version;
    std::uint64_t size = 0;
    std::string arch;
};

// One object, shared by reference count; each member behind its own mutex.
// No code holds two of these mutexes at once.
struct Shared {
    std::mutex plan_mutex;
    std::optional<InstallPlan> plan;

    std::mutex status_mutex;
    InstallStatus status;

    std::mutex running_mutex;
    bool running = false;
};

// Compact JSON with the keys in field order; bytes that are not UTF-8 become
// U+FFFD, so the answer is JSON whatever the texts hold.
std::string to_json(const InstallStatus &status);
std::string to_json(const PrepareInfo &info);

// The pieces of that JSON form, for other fixed-order records.
void append_json_string(std::string &out, std::string_view text);
void append_json_number(std::string &out, double value);

} // namespace engine
