/*
 * Wraps one GTK top-level window whose WebKit view shows the application's pages and answers their
 * calls. The constructor builds the content manager, with the global script and a message handler
 * that can reply, then the view and the window, and then loads the page. A hidden window's view
 * renders in an offscreen holder until show moves it in. on_message turns each page message into a
 * handle_page_message call, with a Responder that posts the answer back on the UI thread.
 * on_destroy sets closed_, which most operations and queries check so that they return defaults
 * instead of touching destroyed widgets.
 */
#include "shell/gtk/shell_window.hpp"

#include "shell/gtk/global_script.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/ui_thread.hpp"

#include <cmath>
#include <string>
#include <utility>

namespace shell::gtk {
namespace {

// Rounds to the nearest pixel: 101 logical pixels at scale 1.5 give 151.5, which lround makes 152.
int physical(double logical, double scale) {
    return static_cast<int>(std::lround(logical * scale));
}

// Scales the geometry and work area by the monitor's own factor, not the window's. A monitor with
// no model name gets an empty name.
Monitor describe(GdkMonitor *monitor) {
    double scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const char *model = gdk_monitor_get_model(monitor);
    return Monitor{
        model ? model : "",
        {physical(area.x, scale), physical(area.y, scale)},
        {physical(area.width, scale), physical(area.height, scale)},
        {physical(work.x, scale), physical(work.y, scale)},
        {physical(work.width, scale), physical(work.height, scale)},
        scale,
    };
}

// Accepts only an icon whose buffer holds exactly four bytes per pixel; a 16×16 icon needs 1024
// bytes. The product is computed in size_t. Any mismatch or zero side gives nullptr, and the
// window keeps its default icon.
GdkPixbuf *pixbuf_of(const Icon &icon) {
    std::size_t expected = std::size_t{icon.width} * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != expected)
        return nullptr;
    // g_bytes_new copies the pixels, and the pixbuf keeps its own reference to the bytes, so the
    // icon need not outlive it.
    GBytes *bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf *pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

// Answers go back through the reply on the UI thread, as "ok:<json>" or
// "err:<text>" (see the global script).
Responder responder_for(WebKitScriptMessageReply *reply, JSCContext *js) {
    // References on the reply and the JavaScript context keep both alive past this signal handler.
    // Whichever thread answers, the posted task writes the reply and drops both references on the
    // UI thread.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    return Responder([reply, js](Answer answer) {
        post_to_ui([reply, js, answer = std::move(answer)] {
            // Example: an accepted answer with payload {"a":1} goes back as ok:{"a":1}, and a
            // refusal goes back as err: followed by its text.
            std::string text(answer.ok ? kReplyOk : kReplyError);
            text += answer.payload;
            GBytes *bytes = g_bytes_new(text.data(), text.size());
            JSCValue *value = jsc_value_new_string_from_bytes(js, bytes);
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            g_bytes_unref(bytes);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });
}

} // namespace

ShellWindow::ShellWindow(WindowSettings settings, const AppContext &context,
                         WebKitWebContext *web_context, const CallTarget &target,
                         std::function<void()> on_closed)
    : settings_(std::move(settings)), target_(target), on_closed_(std::move(on_closed)) {
    content_ = webkit_user_content_manager_new();
    if (context.global_object) {
        // Only top frames of pages whose address starts with the page origin get the script, so
        // other content never sees window.__SHELL__.
        std::string origin_pattern = std::string(kPageOrigin) + "/*";
        const char *allow[] = {origin_pattern.c_str(), nullptr};
        WebKitUserScript *script = webkit_user_script_new(
            std::string(global_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content_, script);
        webkit_user_script_unref(script);
    }
    // The detailed signal name selects messages sent to this handler alone. Its id is kept so that
    // the destructor can disconnect it before releasing the manager.
    std::string signal = "script-message-with-reply-received::" + std::string(kMessageHandler);
    message_signal_ = g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_, std::string(kMessageHandler).c_str(), nullptr);

    // Every window is built on the same web context, so each shares the page scheme handler and
    // the preferred languages.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content_, nullptr));
    WebKitSettings *web_settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_javascript(web_settings, !settings_.javascript_disabled);
    // The application's pages need no GPU (no WebGL, canvas or video). On the
    // CPU the web process sets up no GL and compiles no shaders before its
    // first frame, which with a software GL driver costs more than painting
    // the whole window.
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (settings_.user_agent)
        webkit_settings_set_user_agent(web_settings, settings_.user_agent->c_str());
    // Presses are remembered for start_dragging, and decide-policy keeps navigation on the
    // application's pages.
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    // Runs before the view goes into any container, and realizes the window, so a native window
    // exists even when it stays hidden.
    apply_settings(context.default_window_icon);
    gtk_widget_show(GTK_WIDGET(view_));

    if (settings_.visible) {
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        show();
    } else {
        // A web view in an unmapped window counts as hidden and gets no
        // animation frames, yet the page shows the window only after its first
        // painted frame. Until the first show the view lives in an offscreen
        // window of the same size, where it renders.
        holder_ = gtk_offscreen_window_new();
        // The holder gets the configured size, so the page lays out and paints at the size it will
        // have once shown.
        gtk_window_set_default_size(GTK_WINDOW(holder_), static_cast<int>(settings_.width),
                                    static_cast<int>(settings_.height));
        gtk_container_add(GTK_CONTAINER(holder_), GTK_WIDGET(view_));
        gtk_widget_show(holder_);
    }
    // A relative url such as "index.html" loads from the page origin.
    webkit_web_view_load_uri(view_, page_address(settings_.url).c_str());
}

// When GTK destroyed the window first, on_destroy set closed_ and the widgets are gone. Otherwise
// this object's handlers are disconnected before the widgets are destroyed, so on_destroy and
// on_closed_ never run for an object being torn down.
ShellWindow::~ShellWindow() {
    if (message_signal_)
        g_signal_handler_disconnect(content_, message_signal_);
    if (!closed_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(view_, this);
        if (holder_)
            gtk_widget_destroy(holder_);
        gtk_widget_destroy(window_);
    }
    // Drops the reference taken by webkit_user_content_manager_new.
    g_object_unref(content_);
}

// Sizes are cast from logical doubles by truncation, so 800.7 becomes 800. Minimum and maximum
// hints apply only when both sides of a pair are set. A fixed-size window pins the view's size
// request instead.
void ShellWindow::apply_settings(const std::optional<Icon> &icon) {
    GtkWindow *window = GTK_WINDOW(window_);
    int width = static_cast<int>(settings_.width);
    int height = static_cast<int>(settings_.height);
    gtk_window_set_title(window, settings_.title.c_str());
    gtk_window_set_default_size(window, width, height);
    gtk_window_set_resizable(window, settings_.resizable);
    if (!settings_.resizable) {
        // A window that cannot be resized takes its size from its content.
        gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
    } else {
        GdkGeometry hints{};
        int mask = 0;
        if (settings_.min_width && settings_.min_height) {
            hints.min_width = static_cast<int>(*settings_.min_width);
            hints.min_height = static_cast<int>(*settings_.min_height);
            mask |= GDK_HINT_MIN_SIZE;
        }
        if (settings_.max_width && settings_.max_height) {
            hints.max_width = static_cast<int>(*settings_.max_width);
            hints.max_height = static_cast<int>(*settings_.max_height);
            mask |= GDK_HINT_MAX_SIZE;
        }
        if (mask)
            gtk_window_set_geometry_hints(window, nullptr, &hints,
                                          static_cast<GdkWindowHints>(mask));
    }
    // An explicit position needs both x and y. With either missing, center applies if it is set;
    // otherwise the window manager places the window.
    if (settings_.x && settings_.y)
        gtk_window_move(window, static_cast<int>(*settings_.x), static_cast<int>(*settings_.y));
    else if (settings_.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(window, settings_.decorations);
    gtk_window_set_deletable(window, settings_.closable);
    gtk_window_set_skip_taskbar_hint(window, settings_.skip_taskbar);
    gtk_window_set_keep_above(window, settings_.always_on_top);
    gtk_window_set_keep_below(window, settings_.always_on_bottom);
    if (settings_.visible_on_all_workspaces)
        gtk_window_stick(window);
    gtk_window_set_accept_focus(window, settings_.focusable);
    gtk_window_set_focus_on_map(window, settings_.focus);
    if (settings_.maximized)
        gtk_window_maximize(window);
    if (settings_.fullscreen)
        gtk_window_fullscreen(window);
    if (icon) {
        if (GdkPixbuf *pixbuf = pixbuf_of(*icon)) {
            gtk_window_set_icon(window, pixbuf);
            g_object_unref(pixbuf);
        }
    }

    // The native window exists from here on, hidden or not.
    gtk_widget_realize(window_);
    // Example: a window that is neither resizable nor closable sends GDK_FUNC_ALL |
    // GDK_FUNC_RESIZE | GDK_FUNC_CLOSE, so only move, minimise and maximise are offered. With
    // nothing withheld, the window manager's defaults stand.
    unsigned functions = 0;
    if (!settings_.resizable)
        functions |= GDK_FUNC_RESIZE;
    if (!settings_.maximizable)
        functions |= GDK_FUNC_MAXIMIZE;
    if (!settings_.minimizable)
        functions |= GDK_FUNC_MINIMIZE;
    if (!settings_.closable)
        functions |= GDK_FUNC_CLOSE;
    // With GDK_FUNC_ALL the other bits name what the window manager must not offer.
    if (functions)
        gdk_window_set_functions(gtk_widget_get_window(window_),
                                 static_cast<GdkWMFunction>(GDK_FUNC_ALL | functions));
}

// Called by show only while holder_ is set. Nulling holder_ afterwards keeps later shows from
// reparenting again.
void ShellWindow::move_view_into_window() {
    // Removing and adding the view would unrealize it, and the web view drops
    // its last rendered frame with its native window: its first frame in the
    // real window would be empty until the page renders again. Both windows
    // are realized, so reparenting moves the view's native window along and
    // keeps that frame on screen from the map on.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_reparent(GTK_WIDGET(view_), window_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_destroy(holder_);
    holder_ = nullptr;
}

// The responder is built before any check, so even a refused message settles the page's promise.
// Whether the caller is local comes from the view's current address, not from anything in the
// message; a null address counts as not local. TRUE tells WebKit that the reply is handled here.
gboolean ShellWindow::on_message(WebKitUserContentManager *, JSCValue *value,
                                 WebKitScriptMessageReply *reply, gpointer data) {
    auto *self = static_cast<ShellWindow *>(data);
    Responder responder = responder_for(reply, jsc_value_get_context(value));
    if (self->closed_ || !jsc_value_is_string(value)) {
        responder.reject("malformed call of the shell");
        return TRUE;
    }
    char *text = jsc_value_to_string(value);
    const char *address = webkit_web_view_get_uri(self->view_);
    handle_page_message(self->target_, *self, address && is_local_address(address), text,
                        responder);
    g_free(text);
    return TRUE;
}

// Returning FALSE lets the press reach the page as well.
gboolean ShellWindow::on_press(GtkWidget *, GdkEventButton *event, gpointer data) {
    // Only a press that is still held can start a move, so keep the last one.
    if (event->type == GDK_BUTTON_PRESS)
        static_cast<ShellWindow *>(data)->last_press_ =
            Press{event->button, event->x_root, event->y_root, event->time};
    return FALSE;
}

gboolean ShellWindow::on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision,
                                       WebKitPolicyDecisionType type, gpointer) {
    // Other decision types, such as responses, keep WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    // The window shows the application's own pages only: a file dropped onto
    // it, or any other way out, would otherwise replace the page.
    WebKitNavigationAction *action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char *address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !address ||
        !is_local_address(address)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Acts only once. The holder goes with the window, and on_closed_ lets build_and_run count windows
// down and quit the main loop after the last one.
void ShellWindow::on_destroy(GtkWidget *, gpointer data) {
    auto *self = static_cast<ShellWindow *>(data);
    if (self->closed_)
        return;
    self->closed_ = true;
    if (self->holder_) {
        gtk_widget_destroy(self->holder_);
        self->holder_ = nullptr;
    }
    if (self->on_closed_)
        self->on_closed_();
}

// Runs once from the idle queue. The window may already be gone by then, hence the closed_ check,
// and a second queued call does nothing.
gboolean ShellWindow::destroy_later(gpointer data) {
    auto *self = static_cast<ShellWindow *>(data);
    if (!self->closed_)
        gtk_widget_destroy(self->window_);
    return G_SOURCE_REMOVE;
}

// The first show of a hidden window moves the view out of the holder. Later calls only show the
// window, and a closed window ignores the call.
void ShellWindow::show() {
    if (closed_)
        return;
    if (holder_)
        move_view_into_window();
    gtk_widget_show(window_);
    if (settings_.focus)
        gtk_window_present(GTK_WINDOW(window_));
}

void ShellWindow::close() {
    // After the answer to this call has gone out.
    if (!closed_)
        g_idle_add(destroy_later, this);
}

void ShellWindow::minimize() {
    if (!closed_)
        gtk_window_iconify(GTK_WINDOW(window_));
}

// Needs a remembered press, a native window, a visible window and a button from 1 to 5, the
// buttons that have GDK state masks.
void ShellWindow::start_dragging() {
    GdkWindow *native = gtk_widget_get_window(window_);
    if (closed_ || !last_press_ || !native || !gtk_widget_get_visible(window_))
        return;
    guint button = last_press_->button;
    if (button < 1 || button > 5)
        return;
    GdkDevice *pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
    GdkModifierType state{};
    gdk_window_get_device_position(native, pointer, nullptr, nullptr, &state);
    // The press that asked for the move was already released: a move now would
    // follow the pointer until the next click.
    if (!(state & (GDK_BUTTON1_MASK << (button - 1))))
        return;
    // The move is anchored at the original press position and time, so the window manager ties it
    // to that press.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<int>(button),
                               static_cast<int>(last_press_->x_root),
                               static_cast<int>(last_press_->y_root), last_press_->time);
}

// Does nothing for a window configured as not maximizable or not resizable. The live state decides
// the direction, so the toggle stays correct after the user maximised by other means.
void ShellWindow::toggle_maximize() {
    if (closed_ || !settings_.maximizable || !settings_.resizable)
        return;
    if (is_maximized())
        gtk_window_unmaximize(GTK_WINDOW(window_));
    else
        gtk_window_maximize(GTK_WINDOW(window_));
}

// An empty state for a closed or unrealized window makes is_minimized, is_maximized and
// is_fullscreen false.
GdkWindowState ShellWindow::window_state() const {
    GdkWindow *native = closed_ ? nullptr : gtk_widget_get_window(window_);
    return native ? gdk_window_get_state(native) : GdkWindowState{};
}

double ShellWindow::scale_factor() const {
    return closed_ ? 1 : gtk_widget_get_scale_factor(window_);
}

// Example: 800×600 logical at scale 2 gives 1600×1200; a closed window gives 0×0.
PhysicalSize ShellWindow::inner_size() const {
    int width = 0;
    int height = 0;
    if (!closed_)
        gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    double scale = scale_factor();
    return {physical(width, scale), physical(height, scale)};
}

// Frame extents include the window manager's decorations. Without a native window this falls back
// to the inner size.
PhysicalSize ShellWindow::outer_size() const {
    GdkWindow *native = closed_ ? nullptr : gtk_widget_get_window(window_);
    if (!native)
        return inner_size();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    double scale = scale_factor();
    return {physical(frame.width, scale), physical(frame.height, scale)};
}

// The client area's screen origin, scaled; 0,0 without a native window.
PhysicalPosition ShellWindow::inner_position() const {
    GdkWindow *native = closed_ ? nullptr : gtk_widget_get_window(window_);
    int x = 0;
    int y = 0;
    if (native)
        gdk_window_get_origin(native, &x, &y);
    double scale = scale_factor();
    return {physical(x, scale), physical(y, scale)};
}

PhysicalPosition ShellWindow::outer_position() const {
    GdkWindow *native = closed_ ? nullptr : gtk_widget_get_window(window_);
    if (!native)
        return {};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(native, &frame);
    double scale = scale_factor();
    return {physical(frame.x, scale), physical(frame.y, scale)};
}

// With no native window, the primary monitor answers instead.
std::optional<Monitor> ShellWindow::current_monitor() const {
    GdkWindow *native = closed_ ? nullptr : gtk_widget_get_window(window_);
    if (!native)
        return primary_monitor();
    GdkMonitor *monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(native), native);
    if (!monitor)
        return std::nullopt;
    return describe(monitor);
}

std::optional<Monitor> ShellWindow::primary_monitor() const {
    GdkMonitor *monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!monitor)
        return std::nullopt;
    return describe(monitor);
}

// Lists monitors in index order and skips any index that yields no monitor.
std::vector<Monitor> ShellWindow::available_monitors() const {
    GdkDisplay *display = gdk_display_get_default();
    std::vector<Monitor> monitors;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i)
        if (GdkMonitor *monitor = gdk_display_get_monitor(display, i))
            monitors.push_back(describe(monitor));
    return monitors;
}

// Returns the first monitor in index order whose rectangle holds the point. Right and bottom edges
// are exclusive, so for a 1920-wide monitor at x 0, x 1920 lies outside it.
std::optional<Monitor> ShellWindow::monitor_from_point(double x, double y) const {
    for (const Monitor &monitor : available_monitors()) {
        if (x >= monitor.position.x && y >= monitor.position.y &&
            x < monitor.position.x + monitor.size.width &&
            y < monitor.position.y + monitor.size.height)
            return monitor;
    }
    return std::nullopt;
}

// Scales by this window's factor, not by the factor of the monitor under the pointer.
PhysicalPosition ShellWindow::cursor_position() const {
    GdkDevice *pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    double scale = scale_factor();
    return {physical(x, scale), physical(y, scale)};
}

bool ShellWindow::is_visible() const {
    return !closed_ && gtk_widget_get_visible(window_);
}

bool ShellWindow::is_focused() const {
    return !closed_ && gtk_window_is_active(GTK_WINDOW(window_));
}

bool ShellWindow::is_enabled() const {
    return !closed_ && gtk_widget_get_sensitive(window_);
}

bool ShellWindow::is_minimized() const {
    return window_state() & GDK_WINDOW_STATE_ICONIFIED;
}

bool ShellWindow::is_maximized() const {
    return window_state() & GDK_WINDOW_STATE_MAXIMIZED;
}

bool ShellWindow::is_fullscreen() const {
    return window_state() & GDK_WINDOW_STATE_FULLSCREEN;
}

bool ShellWindow::is_decorated() const {
    return !closed_ && gtk_window_get_decorated(GTK_WINDOW(window_));
}

bool ShellWindow::is_resizable() const {
    return !closed_ && gtk_window_get_resizable(GTK_WINDOW(window_));
}

// True when the window manager reports the window above or the settings asked for it, so it stays
// true while the state cannot be read.
bool ShellWindow::is_always_on_top() const {
    return (window_state() & GDK_WINDOW_STATE_ABOVE) || settings_.always_on_top;
}

// Dark when GTK prefers dark, a preference that follow_desktop_colour_scheme may set from the
// portal, when the theme name ends in "-dark", or when GTK_THEME ends in ":dark", as in
// "Name:dark".
Theme ShellWindow::theme() const {
    GtkSettings *gtk_settings = gtk_settings_get_default();
    gboolean prefer_dark = FALSE;
    gchar *theme_name = nullptr;
    g_object_get(gtk_settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme_name, nullptr);
    bool dark = prefer_dark || (theme_name && g_str_has_suffix(theme_name, "-dark"));
    g_free(theme_name);
    if (const char *forced = g_getenv("GTK_THEME"))
        dark = dark || g_str_has_suffix(forced, ":dark");
    return dark ? Theme::dark : Theme::light;
}

// Falls back to the configured title once closed, or when GTK reports none.
std::string ShellWindow::title() const {
    const char *text = closed_ ? nullptr : gtk_window_get_title(GTK_WINDOW(window_));
    return text ? text : settings_.title;
}

} // namespace shell::gtk
