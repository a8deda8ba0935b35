// The platform's message box: a GTK message dialog, or standard error when
// there is no display to show it on.
#include "platform/platform.hpp"

#include <cstdio>
#include <gtk/gtk.h>
#include <string>

namespace platform {

void show_error_message(std::string_view caption, std::string_view text) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
        return;
    }
    std::string message(text);
    GtkWidget *dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the dialog leave the screen before the caller goes on.
    while (gtk_events_pending())
        gtk_main_iteration();
}

} // namespace platform
