// Any bytes read as a feed give a Manifest or one message, and the same
// answer every time.
#include "engine/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto read = engine::read_manifest(text);
    if (!read && read.error().empty())
        std::abort();
    if (engine::read_manifest(text) != read)
        std::abort();
    return 0;
}
