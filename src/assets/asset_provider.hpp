// The embedded web files as the shell sees them: three read-only tables made by
// the packer, and the four operations over them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace assets {

using Bytes = std::vector<std::uint8_t>;

// One packed file: its key ("/" + path below the web files folder, compared
// byte for byte) and its bytes as one Brotli stream.
struct FileEntry {
    std::string_view key;
    std::span<const std::uint8_t> packed;
};

enum class HashKind { script, style };

// One source expression for the policy: "'sha256-" + Base64 digest + "'" (53 characters).
struct HashEntry {
    HashKind kind;
    std::string_view source;
};

// The hashes of one HTML file's own inline content.
struct PageHashes {
    std::string_view key;
    std::span<const HashEntry> entries;
};

// Views of the three tables where they lie; nothing is copied.
struct EmbeddedTables {
    std::span<const FileEntry> files;
    std::span<const HashEntry> script_hashes;
    std::span<const PageHashes> page_hashes;
};

// The asset provider value. It may be called from any thread without a lock:
// the tables are read-only and every call writes only its own buffer.
class AssetProvider {
  public:
    explicit AssetProvider(EmbeddedTables tables) : tables_(tables) {}

    // Hook for application start; does nothing.
    void setup() const {}
    // The plain bytes of the file with exactly this key, decompressed anew on
    // every call; nothing when no key matches or the stream does not decompress
    // completely (malformed, or the stored bytes end before the stream does).
    std::optional<Bytes> get(std::string_view key) const;
    // Every file as its key and its stored (packed) bytes.
    std::vector<FileEntry> list() const;
    // The script hash list, then the page's own entries (none for an unknown key).
    std::vector<HashEntry> hashes_for_page(std::string_view key) const;

  private:
    EmbeddedTables tables_;
};

} // namespace assets
