/*
 * Serves embedded assets stored as Brotli streams. get finds a file by key and decompresses it on
 * every call, and list copies the file table. hashes_for_page joins the shared script hashes with
 * one page's own.
 */
#include "assets/asset_provider.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace assets {

namespace {

// The whole stream, or nothing when it is malformed, ends early or is followed by more bytes.
std::optional<Bytes> decompress(std::span<const std::uint8_t> packed) {
    // The unique_ptr destroys the decoder on every return path.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) {
        return std::nullopt;
    }
    Bytes plain;
    std::array<std::uint8_t, 16384> chunk{};
    std::size_t available_in = packed.size();
    const std::uint8_t *next_in = packed.data();
    // All input is given at once, and the output drains through a 16 KiB chunk. Each round appends
    // what the decoder wrote before the result is examined, so NEEDS_MORE_OUTPUT simply loops.
    for (;;) {
        std::size_t available_out = chunk.size();
        std::uint8_t *next_out = chunk.data();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        plain.insert(plain.end(), chunk.data(), next_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes left over mean the entry is not the one stream it should be.
            if (available_in != 0) {
                return std::nullopt;
            }
            return plain;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            continue;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: // the stored bytes ended first
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

} // namespace

std::optional<Bytes> AssetProvider::get(std::string_view key) const {
    const auto it = std::find_if(tables_.files.begin(), tables_.files.end(),
                                 [key](const FileEntry &file) { return file.key == key; });
    // The first entry with the key is used. A missing key and a corrupt entry both give nothing,
    // so callers cannot tell them apart.
    if (it == tables_.files.end()) {
        return std::nullopt;
    }
    return decompress(it->packed);
}

std::vector<FileEntry> AssetProvider::list() const {
    return {tables_.files.begin(), tables_.files.end()};
}

std::vector<HashEntry> AssetProvider::hashes_for_page(std::string_view key) const {
    std::vector<HashEntry> hashes(tables_.script_hashes.begin(), tables_.script_hashes.end());
    // Script hashes come first. Only the first page with the key adds its entries, and an unknown
    // key yields the script hashes alone.
    for (const PageHashes &page : tables_.page_hashes) {
        if (page.key == key) {
            hashes.insert(hashes.end(), page.entries.begin(), page.entries.end());
            break;
        }
    }
    return hashes;
}

} // namespace assets
