/*
 * Hands work to GLib's default main context. The std::function is moved to the heap, run_once
 * calls it a single time, and destroy frees it when GLib drops the source.
 */
#include "shell/gtk/ui_thread.hpp"

#include <glib.h>

namespace shell::gtk {
namespace {

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()> *>(data))();
    // Removing the source keeps the work from running again.
    return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
    delete static_cast<std::function<void()> *>(data);
}

} // namespace

void post_to_ui(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once,
                               new std::function<void()>(std::move(work)), destroy);
}

} // namespace shell::gtk
