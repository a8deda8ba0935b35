// The default window icon: one square image of an icon file as RGBA pixels.
#pragma once

#include "shell/context.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace config {

// The window icon size here; a size of 0 or less also means this.
inline constexpr int kWindowIconSize = 32;

// The `size` × `size` image of the icon file, rows from the top, as RGBA. When
// every alpha byte is 0 the alpha comes from the mask (0 opaque, else clear).
// Nothing for a missing, truncated or monochrome image; never reports why.
std::optional<shell::Icon> load_window_icon(std::span<const std::uint8_t> ico,
                                            int size = kWindowIconSize);

// The program's own icon file, embedded at build time from icons/icon.ico.
std::span<const std::uint8_t> program_icon_file();

} // namespace config
