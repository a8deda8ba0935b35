/*
 * Turns a small SVG mark into a multi-size icon file. read_mark pulls the viewBox, stroke width,
 * lines and circles out of the tag text. draw renders each size to RGBA using signed distances for
 * anti-aliasing: the rounded tile gives the alpha, and the mark blends the colour from tile to
 * ink. bitmap_image or png_image then encodes each size. make_icon writes the directory with the
 * image offsets and appends the images in the same order.
 */
#include "icon.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace icon {

namespace {

struct Line {
    double x1, y1, x2, y2;
};
struct Circle {
    double cx, cy, r;
};
// Coordinates are in viewBox units. A missing stroke-width means 1.
struct Mark {
    double x = 0, y = 0, width = 0, height = 0, stroke_width = 1;
    std::vector<Line> lines;
    std::vector<Circle> circles;
};

// The value of `name="..."` inside one tag's text.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
    // The leading space makes only a whole attribute name match, not the tail of a longer one.
    // Values must be in double quotes, and the first match wins.
    const std::string key = " " + std::string(name) + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t start = at + key.size();
    const std::size_t end = tag.find('"', start);
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(tag.substr(start, end - start));
}

// stod parses a leading number, so "2px" gives 2. Text that does not start with a number throws
// and becomes nullopt.
std::optional<double> number(std::string_view tag, std::string_view name) {
    const auto text = attribute(tag, name);
    if (!text) {
        return std::nullopt;
    }
    try {
        return std::stod(*text);
    } catch (...) {
        return std::nullopt;
    }
}

// Reads only what the mark uses: the viewBox and stroke width of <svg>, and
// its <line> and <circle> elements.
std::optional<Mark> read_mark(std::string_view svg) {
    Mark mark;
    bool seen_root = false;
    // Each '<' is read up to the next '>'. A tag with no closing '>' rejects the whole mark.
    // Closing tags and other elements are skipped, and a tag name only counts when a space follows
    // it.
    for (std::size_t at = svg.find('<'); at != std::string_view::npos; at = svg.find('<', at + 1)) {
        const std::size_t end = svg.find('>', at);
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view tag = svg.substr(at, end - at);
        if (tag.starts_with("<svg ")) {
            const auto view_box = attribute(tag, "viewBox");
            // All four numbers are required, separated by whitespace.
            if (!view_box || std::sscanf(view_box->c_str(), "%lf %lf %lf %lf", &mark.x, &mark.y,
                                         &mark.width, &mark.height) != 4) {
                return std::nullopt;
            }
            mark.stroke_width = number(tag, "stroke-width").value_or(1);
            seen_root = true;
        } else if (tag.starts_with("<line ")) {
            const auto x1 = number(tag, "x1"), y1 = number(tag, "y1");
            const auto x2 = number(tag, "x2"), y2 = number(tag, "y2");
            if (!x1 || !y1 || !x2 || !y2) {
                return std::nullopt;
            }
            mark.lines.push_back({*x1, *y1, *x2, *y2});
        } else if (tag.starts_with("<circle ")) {
            const auto cx = number(tag, "cx"), cy = number(tag, "cy"), r = number(tag, "r");
            if (!cx || !cy || !r) {
                return std::nullopt;
            }
            mark.circles.push_back({*cx, *cy, *r});
        }
    }
    // Without an <svg> tag, or with a non-positive viewBox side, there is nothing to scale, since
    // draw divides by the larger side.
    if (!seen_root || mark.width <= 0 || mark.height <= 0) {
        return std::nullopt;
    }
    return mark;
}

// Projects the point onto the segment and clamps t to [0,1], so points beyond an end measure to
// that endpoint. A zero-length segment measures to its one point. For example, the segment
// (0,0)-(10,0) and the point (15,3) give t=1.5, clamped to 1, and a distance of hypot(5,3), about
// 5.83.
double segment_distance(double px, double py, const Line &line) {
    const double dx = line.x2 - line.x1, dy = line.y2 - line.y1;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0 ? ((px - line.x1) * dx + (py - line.y1) * dy) / length2 : 0;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(px - (line.x1 + t * dx), py - (line.y1 + t * dy));
}

// Signed distance to a rounded square of side `size` with corner radius `radius`.
double tile_distance(double px, double py, double size, double radius) {
    // Folds the point into one quadrant about the centre. q is how far it lies past the straight
    // edges of the inner square. For size 32 and radius 7.04, pixel (0.5,0.5) gives q=6.54 on both
    // axes and a distance of about 9.25-7.04=2.21, outside the tile.
    const double half = size / 2;
    const double qx = std::abs(px - half) - (half - radius);
    const double qy = std::abs(py - half) - (half - radius);
    return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) -
           radius;
}

// Area coverage of a pixel by a shape at signed distance `d` (pixels) from its edge.
double coverage(double d) {
    // Linear across one pixel: a pixel centre on the edge gives 0.5, half a pixel inside gives 1,
    // and half a pixel outside gives 0.
    return std::clamp(0.5 - d, 0.0, 1.0);
}

constexpr std::array<std::uint8_t, 3> kTile{0x16, 0x18, 0x1f};
constexpr std::array<std::uint8_t, 3> kInk{0xff, 0xff, 0xff};

// RGBA rows from the top.
Bytes draw(const Mark &mark, int size) {
    const double n = size;
    // Fits the larger viewBox side into 70% of the icon and centres it, shifted by the viewBox
    // origin. For viewBox 0 0 24 24 at size 32: scale is about 0.933 and left is (32-22.4)/2=4.8.
    const double scale = 0.70 * n / std::max(mark.width, mark.height);
    const double left = (n - mark.width * scale) / 2 - mark.x * scale;
    const double top = (n - mark.height * scale) / 2 - mark.y * scale;
    // Small sizes keep strokes and dots at least about a pixel wide.
    const double half_stroke = std::max(mark.stroke_width * scale / 2, 0.55);
    Bytes rgba(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            // The corner radius is 22% of the side.
            const double tile = coverage(tile_distance(px, py, n, 0.22 * n));
            double ink = 0;
            for (const Line &line : mark.lines) {
                const Line scaled{left + line.x1 * scale, top + line.y1 * scale,
                                  left + line.x2 * scale, top + line.y2 * scale};
                // Overlapping strokes take the maximum coverage, so crossings do not exceed full
                // ink.
                ink = std::max(ink, coverage(segment_distance(px, py, scaled) - half_stroke));
            }
            for (const Circle &circle : mark.circles) {
                // Dots keep at least a 0.8-pixel radius at small sizes.
                const double r = std::max(circle.r * scale, 0.8);
                const double d =
                    std::hypot(px - (left + circle.cx * scale), py - (top + circle.cy * scale)) - r;
                ink = std::max(ink, coverage(d));
            }
            std::uint8_t *pixel = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            for (int c = 0; c < 3; ++c) {
                // The colour moves from tile towards ink by the ink coverage, so half coverage
                // turns 0x16 into lround(22+233*0.5)=139. Alpha comes from the tile alone.
                pixel[c] =
                    static_cast<std::uint8_t>(std::lround(kTile[c] + (kInk[c] - kTile[c]) * ink));
            }
            pixel[3] = static_cast<std::uint8_t>(std::lround(255 * tile));
        }
    }
    return rgba;
}

// Little-endian, as the icon and bitmap headers require. put32_be serves PNG, which is big-endian.
void put16(Bytes &out, std::uint32_t value) {
    out.push_back(value & 0xff);
    out.push_back((value >> 8) & 0xff);
}
void put32(Bytes &out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}
void put32_be(Bytes &out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back((value >> shift) & 0xff);
    }
}

// A device-independent bitmap as icon images hold it: header, BGRA rows bottom-up,
// then the 1-bit mask bottom-up (1 = transparent).
Bytes bitmap_image(const Bytes &rgba, int size) {
    // Mask rows are padded to whole 32-bit words: size 24 needs 4 bytes per row, and size 48 needs
    // 8.
    const std::size_t mask_stride = ((size + 31) / 32) * 4;
    const std::size_t colour_bytes = static_cast<std::size_t>(size) * size * 4;
    Bytes out;
    // A 40-byte header. The height is doubled because icon bitmaps count the colour rows and the
    // mask rows together. Then come 1 plane, 32 bits, no compression, and the image byte size, for
    // example 1024+4*16=1088 at size 16.
    put32(out, 40);
    put32(out, size);
    put32(out, 2 * size);
    put16(out, 1);
    put16(out, 32);
    put32(out, 0);
    put32(out, colour_bytes + mask_stride * size);
    for (int i = 0; i < 4; ++i) {
        put32(out, 0);
    }
    // Rows go bottom-up, and each pixel is swapped from RGBA into BGRA order.
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; ++x) {
            const std::uint8_t *pixel = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
            out.insert(out.end(), {pixel[2], pixel[1], pixel[0], pixel[3]});
        }
    }
    for (int y = size - 1; y >= 0; --y) {
        Bytes row(mask_stride, 0);
        for (int x = 0; x < size; ++x) {
            // Pixels with alpha below 128 are transparent in the mask. Bits run from the high bit
            // down, so x=9 sets 0x40 in byte 1.
            if (rgba[(static_cast<std::size_t>(y) * size + x) * 4 + 3] < 128) {
                row[x / 8] |= 0x80 >> (x % 8);
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// The length counts the data only. The CRC covers the type and the data, which start at `start`.
void png_chunk(Bytes &out, std::string_view type, const Bytes &data) {
    put32_be(out, data.size());
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put32_be(out, crc32(0, out.data() + start, out.size() - start));
}

// Each row starts with filter byte 0. compressBound makes the buffer large enough, and compress2
// shrinks packed_size to the real length of the zlib stream.
std::optional<Bytes> png_image(const Bytes &rgba, int size) {
    Bytes raw;
    for (int y = 0; y < size; ++y) {
        raw.push_back(0); // no filter
        const auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y) * size * 4;
        raw.insert(raw.end(), row, row + size * 4);
    }
    uLongf packed_size = compressBound(raw.size());
    Bytes packed(packed_size);
    if (compress2(packed.data(), &packed_size, raw.data(), raw.size(), 9) != Z_OK) {
        return std::nullopt;
    }
    packed.resize(packed_size);
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes header;
    put32_be(header, size);
    put32_be(header, size);
    // Bit depth 8 and colour type 6 (RGBA), then compression, filter and interlace all 0.
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA, no interlace
    png_chunk(out, "IHDR", header);
    png_chunk(out, "IDAT", packed);
    png_chunk(out, "IEND", {});
    return out;
}

} // namespace

std::expected<Bytes, std::string> make_icon(std::string_view svg) {
    const auto mark = read_mark(svg);
    if (!mark) {
        return std::unexpected("cannot read the mark: expected <svg viewBox=...> with <line> and "
                               "<circle> elements");
    }
    std::vector<Bytes> images;
    for (const int size : kIconSizes) {
        const Bytes rgba = draw(*mark, size);
        // Only the 256-pixel image is stored as PNG.
        if (size == 256) {
            auto png = png_image(rgba, size);
            if (!png) {
                return std::unexpected("compression failed");
            }
            images.push_back(std::move(*png));
        } else {
            images.push_back(bitmap_image(rgba, size));
        }
    }

    Bytes ico;
    // The icon directory header: a reserved 0, type 1, and the number of images.
    put16(ico, 0);
    put16(ico, 1); // an icon, not a cursor
    put16(ico, kIconSizes.size());
    // The first image follows the 6-byte header and one 16-byte entry per size: 6+16*7=118.
    std::uint32_t offset = 6 + 16 * kIconSizes.size();
    for (std::size_t i = 0; i < kIconSizes.size(); ++i) {
        // A width or height byte of 0 stands for 256, which does not fit in a byte.
        const auto side = static_cast<std::uint8_t>(kIconSizes[i] == 256 ? 0 : kIconSizes[i]);
        ico.insert(ico.end(), {side, side, 0, 0}); // no palette
        put16(ico, 1);
        put16(ico, 32);
        put32(ico, images[i].size());
        put32(ico, offset);
        offset += images[i].size();
    }
    // Images are appended in entry order, so each recorded offset points at its own image.
    for (const Bytes &image : images) {
        ico.insert(ico.end(), image.begin(), image.end());
    }
    return ico;
}

} // namespace icon
