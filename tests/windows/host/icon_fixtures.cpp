// icon_fixtures <icon.ico> <folder>: writes, for the Windows loader's tests,
//   program_<size>.rgba  what the icon file reader makes of the program icon;
//   <name>.ico           crafted single-image icons (32 × 32);
//   <name>.rgba          what the reader makes of each, or <name>.none when it
//                        finds no image.
#include "config/window_icon.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Bgr = std::array<std::uint8_t, 3>;

// Writes little-endian, low byte first, as icon and bitmap headers store numbers. put32 writes its
// low half before its high half.
void put16(Bytes &out, std::uint32_t value) {
    out.push_back(value & 0xff);
    out.push_back((value >> 8) & 0xff);
}

void put32(Bytes &out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// One bitmap image of `bits` per pixel with its mask, in an icon file of one entry.
struct Crafted {
    std::string name;
    int bits;
    std::function<std::uint32_t(int, int)> index; // bits <= 8: palette index
    std::function<Bgr(int, int)> colour;          // bits >= 24
    std::function<bool(int, int)> clear;          // mask: true is transparent
};

constexpr int kSize = 32;

// Builds the whole icon file in memory: a 40-byte bitmap header, the palette, colour rows, mask
// rows, and then the file header and one directory entry placed in front. The height is written as
// 2 × 32 because an icon's bitmap height covers the colour image and the mask together.
Bytes icon_file(const Crafted &c) {
    // Rows are padded to whole 32-bit words. For example, 32 pixels at 4 bits take 16 bytes, at 24
    // bits take 96, and the 1-bit mask row takes 4.
    const std::size_t colour_stride = ((kSize * c.bits + 31) / 32) * 4;
    const std::size_t mask_stride = ((kSize + 31) / 32) * 4;
    // 8 bits gives 256 palette entries, 4 gives 16 and 1 gives 2. The 24- and 32-bit images have
    // no palette.
    const std::size_t palette = c.bits <= 8 ? (1u << c.bits) : 0;
    Bytes image;
    put32(image, 40);
    put32(image, kSize);
    put32(image, 2 * kSize);
    put16(image, 1);
    put16(image, c.bits);
    put32(image, 0);
    // Image size is the sum of both strides times 32 rows. For 32 bits that is (128 + 4) × 32 =
    // 4224.
    put32(image, (colour_stride + mask_stride) * kSize);
    put32(image, 0);
    put32(image, 0);
    put32(image, 0);
    put32(image, 0);
    // Each entry is four bytes: blue, green, red, then 0. In the monochrome case, index 0 is black
    // and index 1 is white.
    for (std::size_t i = 0; i < palette; ++i) {
        // Black and white make a 1-bit image monochrome; else every index its own colour.
        const bool mono = c.bits == 1;
        image.push_back(static_cast<std::uint8_t>(mono ? i * 255 : i * 37));
        image.push_back(static_cast<std::uint8_t>(mono ? i * 255 : 255 - i * 11));
        image.push_back(static_cast<std::uint8_t>(mono ? i * 255 : i * 73 + 5));
        image.push_back(0);
    }
    // Rows are stored bottom-up, so the first stored row is y = 31.
    for (int y = kSize - 1; y >= 0; --y) {
        Bytes row(colour_stride, 0);
        for (int x = 0; x < kSize; ++x) {
            // Each pixel takes bits/8 bytes, but only three are filled. A 32-bit pixel's fourth
            // byte, its alpha, therefore stays 0.
            if (c.bits >= 24) {
                const Bgr bgr = c.colour(x, y);
                std::copy(bgr.begin(), bgr.end(), row.begin() + x * (c.bits / 8));
            } else if (c.bits > 1) {
                const int bit = x * c.bits;
                // Packs indexes from the high bits down. At 4 bits, x = 0 shifts by 4 into the
                // high nibble of byte 0, and x = 1 (bit 4) shifts by 0 into the low nibble. The
                // index is first cut to the low bits.
                row[bit / 8] |= (c.index(x, y) & ((1u << c.bits) - 1)) << (8 - c.bits - bit % 8);
            } else {
                // One bit per pixel, with the leftmost pixel in bit 7.
                row[x / 8] |= (c.index(x, y) & 1) << (7 - x % 8);
            }
        }
        image.insert(image.end(), row.begin(), row.end());
    }
    // The mask is also bottom-up. A set bit, leftmost pixel in the top bit, marks a transparent
    // pixel.
    for (int y = kSize - 1; y >= 0; --y) {
        Bytes row(mask_stride, 0);
        for (int x = 0; x < kSize; ++x)
            if (c.clear(x, y))
                row[x / 8] |= 0x80 >> (x % 8);
        image.insert(image.end(), row.begin(), row.end());
    }
    Bytes file;
    // The 6-byte header holds reserved 0, type 1 (icon) and one image. The single 16-byte
    // directory entry follows, so the image starts at offset 22.
    put16(file, 0);
    put16(file, 1);
    put16(file, 1);
    file.push_back(kSize);
    file.push_back(kSize);
    // The colour count is 16 for 4 bits. For 8 bits, 256 wraps to 0 through & 0xff, and 1-, 24-
    // and 32-bit images write 0.
    file.push_back(c.bits <= 8 && c.bits > 1 ? static_cast<std::uint8_t>(palette & 0xff) : 0);
    file.push_back(0);
    put16(file, 1);
    put16(file, c.bits);
    put32(file, image.size());
    put32(file, 22);
    file.insert(file.end(), image.begin(), image.end());
    return file;
}

// Returns false when opening or writing left the stream in a failed state.
bool write(const std::filesystem::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char **argv) {
    // Exit code 2 means wrong arguments. Code 1 means a missing program icon size or a failed
    // write, and 0 means everything was written.
    if (argc != 3) {
        std::fprintf(stderr, "usage: icon_fixtures <icon.ico> <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);

    std::ifstream in(argv[1], std::ios::binary);
    const Bytes program{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The program icon must yield an image at every one of these six sizes. The first missing size
    // ends the run.
    for (int size : {16, 24, 32, 48, 64, 128}) {
        const auto icon = config::load_window_icon(program, size);
        if (!icon) {
            std::fprintf(stderr, "%s has no %d pixel image\n", argv[1], size);
            return 1;
        }
        if (!write(folder / ("program_" + std::to_string(size) + ".rgba"), icon->rgba))
            return 1;
    }

    // Transparent outside radius 13 around (16, 16). For example, corner (0, 0) gives 256 + 256 =
    // 512 > 169, so it is clear, while the centre stays opaque.
    const auto ring = [](int x, int y) {
        const int dx = x - kSize / 2, dy = y - kSize / 2;
        return dx * dx + dy * dy > 13 * 13;
    };
    // Marks every fifth diagonal pixel transparent, for example (0, 0), (1, 2) and (5, 0).
    const auto stripes = [](int x, int y) { return (x + 2 * y) % 5 == 0; };
    // Channels stay within a byte: at (31, 31), blue is 255 − 124 − 93 = 38 and red is 248.
    const auto shade = [](int x, int y) {
        return Bgr{static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 8),
                   static_cast<std::uint8_t>(255 - x * 4 - y * 3)};
    };
    const std::vector<Crafted> crafted = {
        // 32 bits with every alpha 0: the mask gives the transparency.
        {"masked32", 32, {}, shade, stripes},
        {"rgb24", 24, {}, shade, ring},
        {"palette8",
         8,
         [](int x, int y) { return static_cast<std::uint32_t>(x * 7 + y * 3); },
         {},
         ring},
        {"palette4",
         4,
         [](int x, int y) { return static_cast<std::uint32_t>(x / 2 + y); },
         {},
         stripes},
        // Monochrome: no colour image, so no icon.
        {"mono", 1, [](int x, int y) { return static_cast<std::uint32_t>((x ^ y) & 1); }, {}, ring},
    };
    for (const Crafted &c : crafted) {
        const Bytes file = icon_file(c);
        if (!write(folder / (c.name + ".ico"), file))
            return 1;
        // Removes the .rgba or .none left by an earlier run, so exactly one outcome file remains
        // per crafted icon. A .none file is written empty.
        std::filesystem::remove(folder / (c.name + ".rgba"));
        std::filesystem::remove(folder / (c.name + ".none"));
        // Each crafted icon is read back at its own size, 32.
        const auto icon = config::load_window_icon(file, kSize);
        if (!write(icon ? folder / (c.name + ".rgba") : folder / (c.name + ".none"),
                   icon ? icon->rgba : Bytes{}))
            return 1;
    }
    return 0;
}
