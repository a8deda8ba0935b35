/*
 * Tests config::load_window_icon, which decodes an icon file into top-down RGBA pixels, against
 * icon files built byte by byte here, and checks the committed program icon. Bitmap writes one
 * image as a 40-byte header, an optional palette, bottom-up colour rows and a 1-bit mask;
 * icon_file wraps images behind a 6-byte header and one 16-byte directory entry each. The tests
 * cover alpha taken from the pixels or from the mask, choosing an image by size, and refusing
 * unusable files. The ProgramIcon and IconMaker tests compare icons/icon.ico with the embedded
 * copy and with icon::make_icon's output for icons/mark.svg, and compare the mark's points with
 * the page's splash mark.
 */
#include "config/window_icon.hpp"
#include "icon.hpp"
#include "ui_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <regex>
#include <set>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Bgra = std::array<std::uint8_t, 4>;
using shell_test::kSourceDir;
using shell_test::read_bytes;

// Little-endian writers and reader, the byte order of every multi-byte field in the icon format.
void put16(Bytes &out, std::uint32_t value) {
    out.push_back(value & 0xff);
    out.push_back((value >> 8) & 0xff);
}
void put32(Bytes &out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}
// The top byte is cast before the shift by 24, so the result is formed in unsigned 32 bits rather
// than int.
std::uint32_t get32(const Bytes &in, std::size_t at) {
    return in[at] | (in[at + 1] << 8) | (in[at + 2] << 16) |
           (static_cast<std::uint32_t>(in[at + 3]) << 24);
}

// A bitmap icon image as icon files hold it. `colour` and `clear` take x and y
// from the top; the rows are written bottom-up as the format wants.
struct Bitmap {
    // Width and height alike, in pixels.
    int size = 32;
    int bits = 32;
    std::function<Bgra(int, int)> colour = [](int, int) { return Bgra{0, 0, 0, 0}; };
    std::function<bool(int, int)> clear = [](int, int) { return false; };
    std::vector<Bgra> palette; // bits <= 8: colour's first byte is the index
    int header_height = 0;     // 0: twice the size

    Bytes bytes() const {
        Bytes out;
        // Rows pad to a multiple of 4 bytes: 32 pixels at 24 bits give (768 + 31) / 32 * 4 = 96
        // bytes, and at 4 bits (128 + 31) / 32 * 4 = 16; any mask row up to 32 pixels takes 4.
        const std::size_t colour_stride = ((size * bits + 31) / 32) * 4;
        const std::size_t mask_stride = ((size + 31) / 32) * 4;
        // Header fields in order: header size 40, width, height, planes 1, bit count, compression
        // 0, image size, two resolutions of 0, colours used (the palette length) and important
        // colours 0.
        put32(out, 40);
        put32(out, size);
        // The height counts colour and mask rows together, hence twice the size; header_height
        // overrides it to build a refused case.
        put32(out, header_height ? header_height : 2 * size);
        put16(out, 1);
        put16(out, bits);
        put32(out, 0);
        put32(out, (colour_stride + mask_stride) * size);
        put32(out, 0);
        put32(out, 0);
        put32(out, palette.size());
        put32(out, 0);
        for (const Bgra &entry : palette) {
            out.insert(out.end(), entry.begin(), entry.end());
        }
        // y runs from size - 1 down to 0, so the picture's bottom row is stored first.
        for (int y = size - 1; y >= 0; --y) {
            Bytes row(colour_stride, 0);
            for (int x = 0; x < size; ++x) {
                const Bgra c = colour(x, y);
                if (bits >= 24) {
                    // At 24 or 32 bits the first 3 or 4 bytes of c are copied as they are, already
                    // in blue, green, red, alpha order.
                    std::copy_n(c.begin(), bits / 8, row.begin() + x * (bits / 8));
                } else {
                    const int bit = x * bits;
                    // Smaller depths pack pixels from the high bits: at 4 bits, x = 3 starts at
                    // bit 12, so it lands in byte 1 shifted by 8 - 4 - 4 = 0, the low nibble.
                    row[bit / 8] |= (c[0] & ((1 << bits) - 1)) << (8 - bits - bit % 8);
                }
            }
            out.insert(out.end(), row.begin(), row.end());
        }
        for (int y = size - 1; y >= 0; --y) {
            Bytes row(mask_stride, 0);
            for (int x = 0; x < size; ++x) {
                if (clear(x, y)) {
                    // A set mask bit means clear; the leftmost pixel is the high bit, 0x80.
                    row[x / 8] |= 0x80 >> (x % 8);
                }
            }
            out.insert(out.end(), row.begin(), row.end());
        }
        return out;
    }
};

struct Image {
    int width_byte; // 0 means 256
    Bytes data;
};

// Writes reserved 0, the type (the cursor_file case passes 2), and the image count, then per image
// the width and height bytes, colour count and reserved 0, planes 1, bit count 32, data length and
// offset.
Bytes icon_file(const std::vector<Image> &images, std::uint32_t type = 1) {
    Bytes out;
    put16(out, 0);
    put16(out, type);
    put16(out, images.size());
    // The first image starts after the header and all entries: with two images, at 6 + 32 = 38.
    std::uint32_t offset = 6 + 16 * images.size();
    for (const Image &image : images) {
        out.insert(out.end(), {static_cast<std::uint8_t>(image.width_byte),
                               static_cast<std::uint8_t>(image.width_byte), 0, 0});
        put16(out, 1);
        put16(out, 32);
        put32(out, image.data.size());
        put32(out, offset);
        offset += image.data.size();
    }
    for (const Image &image : images) {
        out.insert(out.end(), image.data.begin(), image.data.end());
    }
    return out;
}

Bytes single(const Bitmap &bitmap) {
    // The size goes into the width byte through a uint8_t cast.
    return icon_file({{bitmap.size, bitmap.bytes()}});
}

std::array<std::uint8_t, 4> rgba_at(const shell::Icon &icon, int x, int y) {
    // rgba is top-down with 4 bytes per pixel: (7, 9) in a 32-wide icon sits at (9 * 32 + 7) * 4 =
    // 1180.
    const std::size_t at = (static_cast<std::size_t>(y) * icon.width + x) * 4;
    return {icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
}

// Distinct values per position, so a flipped row or a swapped channel shows.
Bgra pattern(int x, int y, std::uint8_t alpha) {
    // For x and y up to 31 each channel stays in range: x * 8 reaches 248 and 255 - x * 4 falls to
    // 131.
    return {static_cast<std::uint8_t>(x * 8), static_cast<std::uint8_t>(y * 8),
            static_cast<std::uint8_t>(255 - x * 4), alpha};
}

TEST(WindowIcon, KeepsThePixelsOwnAlphaAndSwapsBlueAndRed) {
    Bitmap bitmap;
    // Alpha is 0 on every third diagonal and 200 elsewhere, so only some alpha bytes are zero and
    // the expected output keeps them rather than the mask's verdict.
    bitmap.colour = [](int x, int y) { return pattern(x, y, (x + y) % 3 ? 200 : 0); };
    bitmap.clear = [](int, int) { return true; }; // ignored: the pixels carry alpha
    const auto icon = config::load_window_icon(single(bitmap));
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const Bgra p = pattern(x, y, (x + y) % 3 ? 200 : 0);
            // Bytes 0 and 2 swap: stored blue, green, red, alpha comes out as red, green, blue,
            // alpha.
            ASSERT_EQ(rgba_at(*icon, x, y), (std::array<std::uint8_t, 4>{p[2], p[1], p[0], p[3]}))
                << x << "," << y;
        }
    }
}

// Images without alpha of their own: the mask decides (0 opaque, 1 clear).
struct MaskCase {
    const char *name;
    int bits;
};

// Lets gtest name a case by its name field in failure messages.
void PrintTo(const MaskCase &c, std::ostream *out) {
    *out << c.name;
}

class MaskAlpha : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskAlpha, ComesFromTheMaskWhenEveryAlphaIsZero) {
    Bitmap bitmap;
    bitmap.bits = GetParam().bits;
    // Clear where x < 5 or on the picture's top-down last row, y = 31.
    bitmap.clear = [](int x, int y) { return x < 5 || y == 31; };
    std::function<Bgra(int, int)> expected = [](int x, int y) { return pattern(x, y, 0); };
    // Palette depths store an index in the first byte of colour; every palette entry has alpha 0,
    // so the mask decides alpha here too.
    if (bitmap.bits <= 8) {
        // 256 colours at 8 bits, 16 at 4.
        const int colours = 1 << bitmap.bits;
        for (int i = 0; i < colours; ++i) {
            bitmap.palette.push_back({static_cast<std::uint8_t>(i * 3),
                                      static_cast<std::uint8_t>(255 - i),
                                      static_cast<std::uint8_t>(i * 5), 0});
        }
        bitmap.colour = [colours](int x, int y) {
            // Index (x + 2y) mod colours: at 4 bits, pixel (3, 7) uses entry 17 % 16 = 1.
            return Bgra{static_cast<std::uint8_t>((x + 2 * y) % colours), 0, 0, 0};
        };
        // Captures its own copy of the palette, so the expectation holds whatever later happens to
        // bitmap.
        expected = [palette = bitmap.palette, colours](int x, int y) {
            return palette[(x + 2 * y) % colours];
        };
    } else {
        // At 24 and 32 bits the pattern is written directly with alpha 0; at 24 bits no alpha byte
        // is written at all.
        bitmap.colour = expected;
    }
    const auto icon = config::load_window_icon(single(bitmap));
    ASSERT_TRUE(icon.has_value());
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const Bgra p = expected(x, y);
            // The mask's clear pixels come out with alpha 0 and all others with 255.
            const std::uint8_t alpha = x < 5 || y == 31 ? 0 : 255;
            ASSERT_EQ(rgba_at(*icon, x, y), (std::array<std::uint8_t, 4>{p[2], p[1], p[0], alpha}))
                << x << "," << y;
        }
    }
}

// The last lambda turns each case's name into the suffix of its test name.
INSTANTIATE_TEST_SUITE_P(Depths, MaskAlpha,
                         testing::Values(MaskCase{"bits32_alpha_zero", 32}, MaskCase{"bits24", 24},
                                         MaskCase{"bits8_palette", 8},
                                         MaskCase{"bits4_palette", 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WindowIcon, TakesThe32PixelImageAmongSeveral) {
    // Each image's blue channel equals its size, so the chosen image can be told by colour.
    const auto solid = [](int size, std::uint8_t blue) {
        Bitmap bitmap;
        bitmap.size = size;
        bitmap.colour = [blue](int, int) { return Bgra{blue, 0, 0, 255}; };
        return Image{size, bitmap.bytes()};
    };
    const Bytes file = icon_file({solid(16, 16), solid(48, 48), solid(32, 32), solid(64, 64)});
    const auto icon = config::load_window_icon(file);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 32u);
    // Blue 32 appears as the third RGBA byte, showing that the 32-pixel image was picked from the
    // four.
    EXPECT_EQ(rgba_at(*icon, 7, 9), (std::array<std::uint8_t, 4>{0, 0, 32, 255}));

    // A size of 0 or less stands for 32; another size takes its own image.
    EXPECT_EQ(config::load_window_icon(file, 0), icon);
    EXPECT_EQ(config::load_window_icon(file, -3), icon);
    const auto small = config::load_window_icon(file, 16);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->width, 16u);
    EXPECT_EQ(rgba_at(*small, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 16, 255}));
}

TEST(WindowIcon, GivesNoIconWhenTheResourceIsMissingOrUnusable) {
    Bitmap good;
    good.colour = [](int x, int y) { return pattern(x, y, 255); };
    const Bytes whole = single(good);
    ASSERT_TRUE(config::load_window_icon(whole).has_value());

    Bitmap monochrome;
    // A 1-bit image is refused even with a two-entry palette.
    monochrome.bits = 1;
    monochrome.palette = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    monochrome.colour = [](int x, int) { return Bgra{static_cast<std::uint8_t>(x % 2), 0, 0, 0}; };

    Bitmap flat = good;
    flat.header_height = 32; // no room for the mask rows

    Bitmap sixteen = good;
    sixteen.size = 16;

    // Only the 8-byte PNG signature, padded with zeros to 200 bytes.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.resize(200, 0);

    Bytes far_offset = whole;
    // Byte 18 is the low byte of the first entry's offset, 22; setting it to 0xff moves the image
    // to 255, so its 4264 bytes would end at 4519, beyond the 4286-byte file.
    far_offset[6 + 12] = 0xff; // image offset past the end

    struct Case {
        const char *name;
        Bytes file;
    };
    // directory_only keeps just the 6-byte header, which still claims one image; no_32_pixel_image
    // offers a 16-pixel bitmap and a 256 entry; truncated_in_the_header cuts at 40 bytes, inside
    // the bitmap header that starts at 22.
    const Case cases[] = {
        {"empty", {}},
        {"directory_only", Bytes(whole.begin(), whole.begin() + 6)},
        {"no_images", icon_file({})},
        {"cursor_file", icon_file({{32, good.bytes()}}, 2)},
        {"no_32_pixel_image", icon_file({{16, sixteen.bytes()}, {0, png}})},
        {"monochrome", single(monochrome)},
        {"height_without_mask", single(flat)},
        {"png_image", icon_file({{32, png}})},
        {"image_past_the_end", far_offset},
        {"truncated_in_the_header", Bytes(whole.begin(), whole.begin() + 40)},
        {"truncated_in_the_pixels", Bytes(whole.begin(), whole.begin() + whole.size() / 2)},
        {"truncated_by_one_byte", Bytes(whole.begin(), whole.end() - 1)},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(config::load_window_icon(c.file).has_value()) << c.name;
    }
}

TEST(ProgramIcon, IsTheCommittedIconAndLoadsAsA32PixelImage) {
    // kSourceDir points into the source tree, so this reads the committed file rather than
    // anything built.
    const Bytes committed = read_bytes(kSourceDir / "icons" / "icon.ico");
    const auto embedded = config::program_icon_file();
    // The four-iterator std::equal also compares lengths, so an embedded copy that is longer or
    // shorter fails too.
    EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(), committed.begin(), committed.end()))
        << "the program embeds an old icons/icon.ico";

    const auto icon = config::load_window_icon(embedded);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 32u);
    // The corner pixel must be fully clear and the centre fully opaque.
    EXPECT_EQ(rgba_at(*icon, 0, 0)[3], 0) << "the tile's rounded corner is clear";
    EXPECT_EQ(rgba_at(*icon, 16, 16)[3], 255);
}

TEST(ProgramIcon, HoldsSevenImagesBitmapsWithAlphaAndMaskAndA256PixelPng) {
    const Bytes file = read_bytes(kSourceDir / "icons" / "icon.ico");
    // Header plus seven 16-byte directory entries: 118 bytes.
    ASSERT_GE(file.size(), 6u + 7 * 16);
    // Type 1, the value icon_file writes by default; the refused cursor_file case uses 2.
    EXPECT_EQ(file[2] | (file[3] << 8), 1);
    ASSERT_EQ(file[4] | (file[5] << 8), 7);
    // Entries must follow the order of icon::kIconSizes.
    for (std::size_t i = 0; i < icon::kIconSizes.size(); ++i) {
        const int size = icon::kIconSizes[i];
        const std::size_t entry = 6 + 16 * i;
        // A width byte of 0 stands for 256.
        EXPECT_EQ(file[entry], size == 256 ? 0 : size);
        EXPECT_EQ(file[entry + 6] | (file[entry + 7] << 8), 32) << size;
        const std::uint32_t length = get32(file, entry + 8);
        const std::uint32_t offset = get32(file, entry + 12);
        ASSERT_LE(std::size_t{offset} + length, file.size()) << size;
        if (size == 256) {
            const Bytes signature(file.begin() + offset, file.begin() + offset + 8);
            EXPECT_EQ(signature, (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
            // In a PNG, byte 24 follows the signature (8 bytes), the first chunk's length and type
            // (4 each), and its width and height (4 each).
            EXPECT_EQ(file[offset + 24], 8) << "8 bits per channel";
            EXPECT_EQ(file[offset + 25], 6) << "red, green, blue and alpha";
            continue;
        }
        // Each bitmap needs the 40-byte header, a height of twice its size, and 32 bits per pixel
        // at byte 14.
        EXPECT_EQ(get32(file, offset), 40u) << size;
        EXPECT_EQ(get32(file, offset + 8), 2u * size) << size;
        EXPECT_EQ(file[offset + 14], 32) << size;
        // The mask agrees with the alpha, for readers that take transparency from it.
        const auto image = config::load_window_icon(file, size);
        ASSERT_TRUE(image.has_value()) << size;
        // The mask follows the 40-byte header and size * size * 4 colour bytes, which need no
        // padding at 32 bits.
        const std::size_t mask_at = offset + 40 + std::size_t(size) * size * 4;
        const std::size_t mask_stride = ((size + 31) / 32) * 4;
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                const bool clear =
                    (file[mask_at + mask_stride * (size - 1 - y) + x / 8] >> (7 - x % 8)) & 1;
                // A pixel counts as clear exactly when its alpha is below 128.
                ASSERT_EQ(clear, rgba_at(*image, x, y)[3] < 128) << size << ": " << x << "," << y;
            }
        }
    }
}

TEST(ProgramIcon, IsWhatTheIconMakerDrawsFromTheMark) {
    const Bytes svg = read_bytes(kSourceDir / "icons" / "mark.svg");
    const auto drawn = icon::make_icon(shell_test::as_text(svg));
    ASSERT_TRUE(drawn.has_value()) << drawn.error();
    // Compares whole byte vectors, so the committed icon must match the maker's output exactly.
    EXPECT_TRUE(*drawn == read_bytes(kSourceDir / "icons" / "icon.ico"))
        << "icons/icon.ico is stale: run `cmake --build <build dir> --target icon`";
}

// Coordinates of the <line> ends and <circle> centres inside the first <svg>
// element whose opening tag holds `marker`, as text.
std::multiset<std::string> mark_points(const std::string &document, const std::string &marker) {
    std::multiset<std::string> points;
    const std::size_t open = document.find(marker);
    // rfind from the marker finds the <svg that opens the element holding it.
    const std::size_t start = document.rfind("<svg", open);
    const std::size_t end = document.find("</svg>", open);
    if (open == std::string::npos || start == std::string::npos || end == std::string::npos) {
        return points;
    }
    const std::string svg = document.substr(start, end - start);
    // Matches only attributes in exactly this order and double-quoted; a line written with another
    // order or quoting yields no points.
    static const std::regex kLine(
        R"re(<line x1="([^"]+)" y1="([^"]+)" x2="([^"]+)" y2="([^"]+)")re");
    static const std::regex kCircle(R"re(<circle cx="([^"]+)" cy="([^"]+)")re");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), kLine);
         it != std::sregex_iterator(); ++it) {
        const std::string a = (*it)[1].str() + "," + (*it)[2].str();
        const std::string b = (*it)[3].str() + "," + (*it)[4].str();
        points.insert("line " + std::min(a, b) + " " + std::max(a, b));
    }
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), kCircle);
         it != std::sregex_iterator(); ++it) {
        points.insert("dot " + (*it)[1].str() + "," + (*it)[2].str());
    }
    return points;
}

TEST(ProgramIcon, DrawsTheSameSixDotsAndEightStrokesAsThePagesSplashMark) {
    const auto icon =
        mark_points(shell_test::as_text(read_bytes(kSourceDir / "icons" / "mark.svg")), "viewBox");
    const auto page = mark_points(shell_test::as_text(read_bytes(kSourceDir / "ui" / "index.html")),
                                  "viewBox=\"0 0 188 157\"");
    EXPECT_EQ(std::count_if(icon.begin(), icon.end(), [](auto &p) { return p.starts_with("dot"); }),
              6);
    // 14 points: the six dots and eight strokes.
    EXPECT_EQ(icon.size(), 14u);
    EXPECT_EQ(icon, page);
}

TEST(IconMaker, RefusesAMarkItCannotRead) {
    // An empty text, an svg without viewBox, a viewBox outside any svg, and a mark holding a
    // single bare circle must all be refused.
    for (const char *svg : {"", "<svg><line x1=\"1\"/></svg>", "<g viewBox=\"0 0 1 1\"></g>",
                            "<svg viewBox=\"0 0 10 10\"><circle cx=\"1\" cy=\"1\"/></svg>"}) {
        EXPECT_FALSE(icon::make_icon(svg).has_value()) << svg;
    }
}

} // namespace
