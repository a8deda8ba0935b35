// The GTK backend of build_and_run.
#include "shell/app.hpp"

#include "shell/gtk/appearance.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/shell_window.hpp"
#include "shell/languages.hpp"
#include "shell/page_call.hpp"

#include <cstdio>
#include <gtk/gtk.h>
#include <memory>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit2.h>

namespace shell {
namespace {

// Everything the running application holds; it lives until the process ends.
struct Application {
    Application(Builder builder_in, AppContext context_in)
        : builder(std::move(builder_in)), context(std::move(context_in)),
          pool(builder.blocking_threads), target{context.permissions,
                                                 builder.state,
                                                 builder.command_handler,
                                                 pool,
                                                 {}} {}

    Builder builder;
    AppContext context;
    BlockingPool pool;
    CallTarget target;
    std::vector<std::unique_ptr<gtk::ShellWindow>> windows;
    std::size_t open_windows = 0;
};

void set_languages(WebKitWebContext *web_context) {
    const char *const *names = g_get_language_names();
    std::size_t count = 0;
    while (names[count])
        ++count;
    std::vector<std::string> tags = web_languages({names, count});
    if (tags.empty())
        return;
    std::vector<const char *> list;
    for (const auto &tag : tags)
        list.push_back(tag.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(web_context, list.data());
}

} // namespace

std::expected<void, std::string> build_and_run(Builder builder, AppContext context) {
    if (!context.assets)
        return std::unexpected("the application context holds no web files");
    std::size_t to_create = 0;
    for (const auto &settings : context.windows)
        to_create += settings.create ? 1 : 0;
    if (to_create == 0)
        return std::unexpected("the application context creates no window");

    // The identifier names the program to the desktop and the web view's data folder.
    g_set_prgname(context.identifier.c_str());
    g_set_application_name(context.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected("cannot open the display");

    // Held until the process ends; nothing of it is torn down before.
    auto *app = new Application(std::move(builder), std::move(context));
    app->context.assets->setup();
    for (const auto &settings : app->context.windows)
        if (settings.create)
            app->target.window_labels.push_back(settings.label);

    WebKitWebContext *web_context = webkit_web_context_new();
    gtk::register_page_scheme(web_context, app->context);
    set_languages(web_context);
    gtk::follow_desktop_colour_scheme();

    for (const auto &settings : app->context.windows) {
        if (!settings.create)
            continue;
        ++app->open_windows;
        app->windows.push_back(std::make_unique<gtk::ShellWindow>(settings, app->context,
                                                                  web_context, app->target, [app] {
                                                                      if (--app->open_windows == 0)
                                                                          gtk_main_quit();
                                                                  }));
    }

    gtk_main();

    // Worker threads may still run (a download the user walked away from):
    // end without running static destructors under their feet.
    std::fflush(nullptr);
    _exit(0);
}

} // namespace shell
