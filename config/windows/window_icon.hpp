// The default window icon on Windows: the program file's icon group 32512 at
// the system's icon size, read back from the system as RGBA pixels, rows from
// the top (the same record as the icon file reader's elsewhere).
#pragma once

#include "shell/context.hpp"

#include <optional>
#include <windows.h>

namespace config {

inline constexpr WORD kWindowIconResource = 32512;

// At SM_CXICON × SM_CYICON (32 where a metric is 0 or less), from the
// program's own module. Nothing when any step fails; never reports why.
std::optional<shell::Icon> load_default_window_icon();

// The same from a given module at a given size.
std::optional<shell::Icon> load_window_icon_resource(HMODULE module, int width, int height);

} // namespace config
