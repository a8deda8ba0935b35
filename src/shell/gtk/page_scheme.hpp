// The page's own origin: the embedded web files served on a custom URI scheme.
#pragma once

#include "shell/context.hpp"

#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace shell::gtk {

// Serves the context's asset provider under `talvoran://localhost/`, with the
// policy header on HTML responses. The context must outlive the web context.
void register_page_scheme(WebKitWebContext *web_context, const AppContext &context);

// The address a window opens: a relative page name lies on the page origin.
std::string page_address(std::string_view url);

// Whether an address belongs to the application's own pages.
bool is_local_address(std::string_view address);

} // namespace shell::gtk
