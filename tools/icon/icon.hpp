// The program icon, drawn from the brand mark: the lines and circles of an SVG
// on a dark rounded tile, as an icon file with 16, 24, 32, 48, 64 and 128 pixel
// 32-bit bitmaps (alpha and mask) and a 256 pixel PNG.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace icon {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::array<int, 7> kIconSizes{16, 24, 32, 48, 64, 128, 256};

std::expected<Bytes, std::string> make_icon(std::string_view svg);

} // namespace icon
