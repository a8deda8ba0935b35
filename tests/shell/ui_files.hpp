// The real web files and icon of the source tree, read at test time so that the
// expectations follow whatever ui/ holds.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace shell_test {

inline const std::filesystem::path kSourceDir = TALVORAN_SOURCE_DIR;

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string as_text(const std::vector<std::uint8_t> &bytes) {
    return {bytes.begin(), bytes.end()};
}

// Key ("/" + path below ui/) to plain bytes.
inline std::map<std::string, std::vector<std::uint8_t>> ui_files() {
    std::map<std::string, std::vector<std::uint8_t>> files;
    const std::filesystem::path ui = kSourceDir / "ui";
    if (!std::filesystem::is_directory(ui)) {
        return files;
    }
    for (const auto &entry : std::filesystem::recursive_directory_iterator(ui)) {
        if (entry.is_regular_file()) {
            files["/" + entry.path().lexically_relative(ui).generic_string()] =
                read_bytes(entry.path());
        }
    }
    return files;
}

// "'sha256-<Base64>'", computed here independently of the packer.
inline std::string sha256_source(const std::vector<std::uint8_t> &bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    std::array<unsigned char, 45> base64{};
    EVP_EncodeBlock(base64.data(), digest.data(), digest.size());
    return "'sha256-" + std::string(reinterpret_cast<const char *>(base64.data()), 44) + "'";
}

// The expected script hash sources: one per ".js" file of ui/.
inline std::vector<std::string> ui_script_sources() {
    std::vector<std::string> sources;
    for (const auto &[key, bytes] : ui_files()) {
        if (key.ends_with(".js")) {
            sources.push_back(sha256_source(bytes));
        }
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

} // namespace shell_test
