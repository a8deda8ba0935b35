// Running work on the UI loop from any thread.
#pragma once

#include <functional>

namespace shell::gtk {

// Runs `work` on the UI thread: at once when called there while the loop
// runs, else as soon as the loop gets to it.
void post_to_ui(std::function<void()> work);

} // namespace shell::gtk
