// The smallest WebKitGTK program that shows a page: a blank one, in a window
// that appears once the page has painted, as the setup window does, so that
// "mapped" means "painted" for both in the start-up benchmark. Until then the
// view renders in an offscreen window (a view in an unmapped window gets no
// frames); two animation frames tell the page has painted.
//
// With an address as its argument it shows that page instead, the same way:
// the benchmark shows the setup page itself in it, to tell the page's own
// cost from the program's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace {

const std::string kPainted = "requestAnimationFrame(() => requestAnimationFrame(() =>"
                             " window.webkit.messageHandlers.painted.postMessage(0)));";

struct Widgets {
    GtkWidget *window = nullptr;
    GtkWidget *holder = nullptr;
    GtkWidget *view = nullptr;
};

void on_painted(WebKitUserContentManager *, gpointer, gpointer data) {
    auto *widgets = static_cast<Widgets *>(data);
    if (widgets->holder == nullptr)
        return;
    g_object_ref(widgets->view);
    gtk_container_remove(GTK_CONTAINER(widgets->holder), widgets->view);
    gtk_container_add(GTK_CONTAINER(widgets->window), widgets->view);
    g_object_unref(widgets->view);
    gtk_widget_destroy(widgets->holder);
    widgets->holder = nullptr;
    gtk_widget_show(widgets->window);
}

} // namespace

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    Widgets widgets;

    WebKitUserContentManager *content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), &widgets);
    webkit_user_content_manager_register_script_message_handler(content, "painted");
    if (argc > 1) {
        WebKitUserScript *script =
            webkit_user_script_new(kPainted.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    widgets.view = webkit_web_view_new_with_user_content_manager(content);

    widgets.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(widgets.window), "Blank page");
    gtk_window_set_default_size(GTK_WINDOW(widgets.window), 460, 600);
    g_signal_connect(widgets.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    widgets.holder = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(widgets.holder), 460, 600);
    gtk_container_add(GTK_CONTAINER(widgets.holder), widgets.view);
    gtk_widget_show_all(widgets.holder);

    if (argc > 1) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widgets.view), argv[1]);
    } else {
        const std::string page =
            "<!doctype html><html><body><script>" + kPainted + "</script></body></html>";
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(widgets.view), page.c_str(), nullptr);
    }
    gtk_main();
    return 0;
}
