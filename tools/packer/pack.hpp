// The packer's steps: collect the web files, compress them, hash the scripts,
// and write the three tables as C++ source.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace packer {

using Bytes = std::vector<std::uint8_t>;

struct PackedFile {
    std::string key; // "/" + path below the folder, "/" separated
    std::size_t plain_size = 0;
    Bytes packed;
    std::string script_hash;                // ".js" files only
    std::vector<std::string> inline_hashes; // ".html" files only
};

struct Packed {
    std::vector<PackedFile> files; // sorted by key
};

// One Brotli stream: best quality, 22-bit window.
std::expected<Bytes, std::string> brotli_pack(std::string_view plain);

// "'sha256-" + standard Base64 of the SHA-256 digest + "'".
std::string sha256_source(std::string_view plain);

// The text of every inline script element (a <script> without src) of a page.
std::vector<std::string> inline_scripts(std::string_view html);

// Every regular file below `folder`; a missing folder packs to nothing.
std::expected<Packed, std::string> pack_folder(const std::filesystem::path &folder);

// The generated translation unit defining assets::embedded_tables().
std::string emit_source(const Packed &packed);

} // namespace packer
