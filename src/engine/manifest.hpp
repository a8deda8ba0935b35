// The update feed document `latest.yml` and its reader.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct FileEntry {
    std::string url;
    std::optional<std::string> sha512;
    std::optional<std::uint64_t> size;

    friend bool operator==(const FileEntry &, const FileEntry &) = default;
};

struct PackageEntry {
    std::string path;
    std::optional<std::string> sha512;
    std::optional<std::uint64_t> size;

    friend bool operator==(const PackageEntry &, const PackageEntry &) = default;
};

struct Manifest {
    std::string version;
    std::vector<FileEntry> files;
    // Keyed by architecture name; absent differs from present and empty.
    std::optional<std::map<std::string, PackageEntry>> packages;
    std::optional<std::string> path;
    std::optional<std::string> sha512;

    friend bool operator==(const Manifest &, const Manifest &) = default;
};

// The feed's first YAML document as a Manifest, or the message of the first
// problem met ("files[0].size: invalid type: ..., expected u64 at line 4
// column 11"). Any bytes give one or the other.
std::expected<Manifest, std::string> read_manifest(std::string_view text);

} // namespace engine
