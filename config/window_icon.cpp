/*
 * Extracts one square image from an ICO file held in memory and converts it to top-down RGBA
 * pixels. load_window_icon walks the icon directory to the first entry of the wanted size. It
 * hands that entry's bytes to decode_bitmap, which reads an uncompressed bitmap with a colour part
 * and a 1-bit mask. Reader gives both of them bounds checks and little-endian reads.
 */
#include "config/window_icon.hpp"

#include <cstddef>

namespace config {

namespace {

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    // Written as size <= size() - offset so that offset + size can never overflow.
    bool has(std::size_t offset, std::size_t size) const {
        return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }
    std::uint32_t u8(std::size_t at) const { return bytes_[at]; }
    std::uint32_t u16(std::size_t at) const { return bytes_[at] | (bytes_[at + 1] << 8); }
    std::uint32_t u32(std::size_t at) const {
        return u16(at) | (static_cast<std::uint32_t>(u16(at + 2)) << 16);
    }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    std::span<const std::uint8_t> bytes_;
};

constexpr std::size_t kDirectoryHeader = 6;
constexpr std::size_t kDirectoryEntry = 16;
constexpr std::size_t kInfoHeader = 40;

// Rows are padded to a multiple of 4 bytes: 32 pixels take 96 bytes at 24 bits and 4 bytes at 1
// bit.
std::size_t stride(std::uint32_t width, std::uint32_t bits) {
    return ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
}

// One device-independent bitmap image (colour rows then the 1-bit mask rows,
// both bottom-up) turned into RGBA rows from the top.
std::optional<shell::Icon> decode_bitmap(std::span<const std::uint8_t> image, std::uint32_t size) {
    const Reader in(image);
    if (!in.has(0, kInfoHeader)) {
        return std::nullopt;
    }
    const std::uint32_t header_size = in.u32(0);
    const auto width = static_cast<std::int32_t>(in.u32(4));
    const auto height = static_cast<std::int32_t>(in.u32(8));
    const std::uint32_t planes = in.u16(12);
    const std::uint32_t bits = in.u16(14);
    const std::uint32_t compression = in.u32(16);
    std::uint32_t colours_used = in.u32(32);
    // An icon image's height counts the colour rows and the mask rows.
    if (header_size < kInfoHeader || width != static_cast<std::int32_t>(size) ||
        height != 2 * static_cast<std::int32_t>(size) || planes != 1 || compression != 0) {
        return std::nullopt;
    }
    if (bits == 1) {
        return std::nullopt; // monochrome: no colour image
    }
    if (bits != 4 && bits != 8 && bits != 24 && bits != 32) {
        return std::nullopt;
    }
    // A palette depth uses colours_used entries when that field is set, else 2^bits (16 for 4
    // bits). The palette starts at header_size, and more than 256 entries is refused.
    const std::size_t palette_size = bits <= 8 ? (colours_used ? colours_used : 1u << bits) : 0;
    if (palette_size > (1u << 8)) {
        return std::nullopt;
    }
    const std::size_t palette_at = header_size;
    const std::size_t colour_at = palette_at + palette_size * 4;
    const std::size_t colour_stride = stride(size, bits);
    const std::size_t mask_at = colour_at + colour_stride * size;
    const std::size_t mask_stride = stride(size, 1);
    if (!in.has(palette_at, palette_size * 4) || !in.has(colour_at, colour_stride * size) ||
        !in.has(mask_at, mask_stride * size)) {
        return std::nullopt;
    }

    // BGRA, as the system hands out an icon's colour pixels.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
    for (std::uint32_t y = 0; y < size; ++y) {
        const std::size_t row = colour_at + colour_stride * (size - 1 - y);
        for (std::uint32_t x = 0; x < size; ++x) {
            std::uint8_t *pixel = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            if (bits == 32 || bits == 24) {
                const std::size_t at = row + x * (bits / 8);
                pixel[0] = image[at];
                pixel[1] = image[at + 1];
                pixel[2] = image[at + 2];
                pixel[3] = bits == 32 ? image[at + 3] : 0;
            } else {
                // Pixels are packed from the high bits. At 4 bits, x = 0 reads the high nibble
                // (shift 4) and x = 1 the low one (shift 0), and at 8 bits the shift is always 0.
                const std::size_t bit = static_cast<std::size_t>(x) * bits;
                const unsigned shift = 8 - bits - bit % 8;
                const std::uint32_t index = (image[row + bit / 8] >> shift) & ((1u << bits) - 1);
                // colours_used can make the palette shorter than the index range, so an index past
                // it rejects the image.
                if (index >= palette_size) {
                    return std::nullopt;
                }
                const std::size_t entry = palette_at + index * 4;
                pixel[0] = image[entry];
                pixel[1] = image[entry + 1];
                pixel[2] = image[entry + 2];
                pixel[3] = 0;
            }
        }
    }
    // The mask supplies alpha only when every alpha byte is zero, a set bit meaning clear. That
    // covers all palette and 24-bit images and 32-bit ones whose alpha is all zero.
    bool any_alpha = false;
    for (std::size_t i = 3; i < pixels.size(); i += 4) {
        any_alpha = any_alpha || pixels[i] != 0;
    }
    if (!any_alpha) {
        for (std::uint32_t y = 0; y < size; ++y) {
            const std::size_t row = mask_at + mask_stride * (size - 1 - y);
            for (std::uint32_t x = 0; x < size; ++x) {
                const bool clear = (image[row + x / 8] >> (7 - x % 8)) & 1;
                pixels[(static_cast<std::size_t>(y) * size + x) * 4 + 3] = clear ? 0 : 255;
            }
        }
    }
    // Swaps B and R, turning the BGRA bytes read above into RGBA.
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        std::swap(pixels[i], pixels[i + 2]);
    }
    return shell::Icon{size, size, std::move(pixels)};
}

} // namespace

std::optional<shell::Icon> load_window_icon(std::span<const std::uint8_t> ico, int size) {
    const auto wanted = static_cast<std::uint32_t>(size > 0 ? size : kWindowIconSize);
    const Reader in(ico);
    // The directory must start with a zero reserved word and type 1, which marks an icon.
    if (!in.has(0, kDirectoryHeader) || in.u16(0) != 0 || in.u16(2) != 1) {
        return std::nullopt;
    }
    const std::uint32_t count = in.u16(4);
    // The first entry of the wanted size decides the result, and if its data fails to decode,
    // later entries are not tried. A directory truncated before such an entry gives nothing.
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t entry = kDirectoryHeader + i * kDirectoryEntry;
        if (!in.has(entry, kDirectoryEntry)) {
            return std::nullopt;
        }
        // A width or height byte of 0 means 256.
        const std::uint32_t width = in.u8(entry) ? in.u8(entry) : 256;
        const std::uint32_t height = in.u8(entry + 1) ? in.u8(entry + 1) : 256;
        if (width != wanted || height != wanted) {
            continue;
        }
        const std::uint32_t length = in.u32(entry + 8);
        const std::uint32_t offset = in.u32(entry + 12);
        if (!in.has(offset, length)) {
            return std::nullopt;
        }
        return decode_bitmap(ico.subspan(offset, length), wanted);
    }
    return std::nullopt;
}

} // namespace config
