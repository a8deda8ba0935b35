// The page's light or dark colours follow the desktop's.
#pragma once

#include <cstdint>
#include <optional>

namespace shell::gtk {

// The desktop's colour-scheme preference as the settings portal gives it
// (0 none, 1 dark, 2 light): whether to prefer dark, or nothing to leave the
// theme's own choice.
std::optional<bool> prefers_dark(std::uint32_t portal_colour_scheme);

// Asks the desktop's settings portal for its colour scheme, without waiting
// and without starting a portal, and keeps following its changes. The web view
// takes the preference from GTK's settings.
void follow_desktop_colour_scheme();

} // namespace shell::gtk
