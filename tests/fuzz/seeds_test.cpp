// The seeds of the fuzz corpus through the fuzz entry, so that every seed
// stays a valid input and the entry's own checks run in each build.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

TEST(ManifestSeeds, EverySeedReads) {
    std::size_t seeds = 0;
    for (const auto &entry : std::filesystem::directory_iterator(TALVORAN_MANIFEST_CORPUS)) {
        if (!entry.is_regular_file())
            continue;
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                         bytes.size()),
                  0);
        ++seeds;
    }
    EXPECT_GE(seeds, 10u);
}

} // namespace
