// The script put into every page of a window before the page's own scripts:
// the global object window.__SHELL__ and the drag-region handling.
#pragma once

#include <string_view>

namespace shell::gtk {

// The name of the script message handler that carries the calls.
inline constexpr std::string_view kMessageHandler = "talvoran";

// Prefixes of the handler's replies: "ok:" + JSON text, or "err:" + error text.
inline constexpr std::string_view kReplyOk = "ok:";
inline constexpr std::string_view kReplyError = "err:";

std::string_view global_script();

} // namespace shell::gtk
