#include "pack.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace packer {

namespace fs = std::filesystem;

std::expected<Bytes, std::string> brotli_pack(std::string_view plain) {
    const std::size_t bound = BrotliEncoderMaxCompressedSize(plain.size());
    if (bound == 0) {
        return std::unexpected("file too large to compress");
    }
    Bytes out(bound);
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t *>(plain.data()), &size,
                               out.data())) {
        return std::unexpected("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string sha256_source(std::string_view plain) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char *>(plain.data()), plain.size(), digest.data());
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
    const int length = EVP_EncodeBlock(base64.data(), digest.data(), digest.size());
    return "'sha256-" + std::string(reinterpret_cast<const char *>(base64.data()), length) + "'";
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// True when the tag's attribute text holds an attribute named `name`.
bool has_attribute(std::string_view attributes, std::string_view name) {
    const std::string text = lower(attributes);
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const bool starts = at == 0 || !name_char(text[at - 1]);
        const std::size_t end = at + name.size();
        const bool ends = end == text.size() || !name_char(text[end]);
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    const std::string folded = lower(html);
    std::size_t at = 0;
    while ((at = folded.find("<script", at)) != std::string::npos) {
        const std::size_t after_name = at + 7;
        if (after_name < folded.size() && name_char(folded[after_name])) {
            at = after_name;
            continue;
        }
        const std::size_t tag_end = folded.find('>', after_name);
        if (tag_end == std::string::npos) {
            break;
        }
        const std::size_t close = folded.find("</script", tag_end + 1);
        const std::size_t body_end = close == std::string::npos ? html.size() : close;
        if (!has_attribute(html.substr(after_name, tag_end - after_name), "src")) {
            scripts.emplace_back(html.substr(tag_end + 1, body_end - tag_end - 1));
        }
        at = body_end;
    }
    return scripts;
}

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::expected<std::string, std::string> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::unexpected("cannot read " + path.string());
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        return std::unexpected("cannot read " + path.string());
    }
    return text;
}

} // namespace

std::expected<Packed, std::string> pack_folder(const fs::path &folder) {
    Packed packed;
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return packed;
    }
    std::vector<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error)) {
            paths.push_back(it->path());
        }
    }
    if (error) {
        return std::unexpected("cannot list " + folder.string() + ": " + error.message());
    }
    for (const fs::path &path : paths) {
        auto plain = read_file(path);
        if (!plain) {
            return std::unexpected(plain.error());
        }
        auto stream = brotli_pack(*plain);
        if (!stream) {
            return std::unexpected(path.string() + ": " + stream.error());
        }
        PackedFile file;
        file.key = "/" + path.lexically_relative(folder).generic_string();
        file.plain_size = plain->size();
        file.packed = std::move(*stream);
        if (ends_with(file.key, ".html")) {
            for (const std::string &script : inline_scripts(*plain)) {
                file.inline_hashes.push_back(sha256_source(script));
            }
        }
        if (ends_with(file.key, ".js")) {
            file.script_hash = sha256_source(*plain);
        }
        packed.files.push_back(std::move(file));
    }
    std::sort(packed.files.begin(), packed.files.end(),
              [](const PackedFile &a, const PackedFile &b) { return a.key < b.key; });
    return packed;
}

namespace {

// A C++ string literal; octal escapes cannot run into the next character.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::string_view("/._-+'= ").find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '\\';
            out += static_cast<char>('0' + ((byte >> 6) & 7));
            out += static_cast<char>('0' + ((byte >> 3) & 7));
            out += static_cast<char>('0' + (byte & 7));
        }
    }
    return out + "\"";
}

void emit_bytes(std::ostringstream &out, const Bytes &bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out << (i % 20 == 0 ? "\n    " : " ") << static_cast<unsigned>(bytes[i]) << ',';
    }
    out << '\n';
}

} // namespace

std::string emit_source(const Packed &packed) {
    std::ostringstream out;
    out << "// Generated by the packer from the web files folder. Do not edit.\n"
           "#include \"assets/embedded.hpp\"\n\n"
           "#include <cstdint>\n\n"
           "namespace assets {\nnamespace {\n\n";
    for (std::size_t i = 0; i < packed.files.size(); ++i) {
        const PackedFile &file = packed.files[i];
        out << "// " << literal(file.key) << ": " << file.packed.size() << " packed bytes, "
            << file.plain_size << " plain bytes\n";
        out << "constexpr std::uint8_t kFile" << i << "[] = {";
        emit_bytes(out, file.packed);
        out << "};\n\n";
        if (!file.inline_hashes.empty()) {
            out << "constexpr HashEntry kPage" << i << "[] = {\n";
            for (const std::string &source : file.inline_hashes) {
                out << "    {HashKind::script, " << literal(source) << "},\n";
            }
            out << "};\n\n";
        }
    }
    std::string files = "std::span<const FileEntry>{}";
    if (!packed.files.empty()) {
        out << "constexpr FileEntry kFiles[] = {\n";
        for (std::size_t i = 0; i < packed.files.size(); ++i) {
            out << "    {" << literal(packed.files[i].key) << ", kFile" << i << "},\n";
        }
        out << "};\n\n";
        files = "kFiles";
    }
    std::string scripts = "std::span<const HashEntry>{}";
    std::ostringstream script_rows;
    for (const PackedFile &file : packed.files) {
        if (!file.script_hash.empty()) {
            script_rows << "    {HashKind::script, " << literal(file.script_hash) << "},\n";
        }
    }
    if (!script_rows.str().empty()) {
        out << "constexpr HashEntry kScripts[] = {\n" << script_rows.str() << "};\n\n";
        scripts = "kScripts";
    }
    std::vector<std::string> pages;
    for (std::size_t i = 0; i < packed.files.size(); ++i) {
        const PackedFile &file = packed.files[i];
        if (ends_with(file.key, ".html")) {
            pages.push_back(
                "{" + literal(file.key) + ", " +
                (file.inline_hashes.empty() ? std::string("{}") : "kPage" + std::to_string(i)) +
                "}");
        }
    }
    std::string page_table = "std::span<const PageHashes>{}";
    if (!pages.empty()) {
        out << "constexpr PageHashes kPages[] = {\n";
        for (const std::string &page : pages) {
            out << "    " << page << ",\n";
        }
        out << "};\n\n";
        page_table = "kPages";
    }
    out << "} // namespace\n\n"
           "EmbeddedTables embedded_tables() { return {"
        << files << ", " << scripts << ", " << page_table << "}; }\n\n} // namespace assets\n";
    return out.str();
}

} // namespace packer
