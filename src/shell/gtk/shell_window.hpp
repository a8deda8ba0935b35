// One window of the application: a GTK window holding one web view.
#pragma once

#include "shell/page_call.hpp"
#include "shell/window.hpp"

#include <functional>
#include <gtk/gtk.h>
#include <optional>
#include <webkit2/webkit2.h>

namespace shell::gtk {

// Implements Window with one GTK window and one WebKit web view; the static members are C
// callbacks that receive this instance as their last `self` argument.
class ShellWindow final : public Window {
  public:
    // `on_closed` runs once, when the window has gone. `target` and `context`
    // outlive the window.
    ShellWindow(WindowSettings settings, const AppContext &context, WebKitWebContext *web_context,
                const CallTarget &target, std::function<void()> on_closed);
    ~ShellWindow() override;
    // Copying is deleted because the widgets, the signal connections and the callbacks' `self`
    // pointer belong to one instance, and a copy would share them.
    ShellWindow(const ShellWindow &) = delete;
    ShellWindow &operator=(const ShellWindow &) = delete;

    const WindowSettings &settings() const override { return settings_; }

    void show() override;
    void close() override;
    void minimize() override;
    void start_dragging() override;
    void toggle_maximize() override;

    PhysicalSize inner_size() const override;
    PhysicalSize outer_size() const override;
    PhysicalPosition inner_position() const override;
    PhysicalPosition outer_position() const override;
    double scale_factor() const override;
    std::optional<Monitor> current_monitor() const override;
    std::optional<Monitor> primary_monitor() const override;
    std::vector<Monitor> available_monitors() const override;
    std::optional<Monitor> monitor_from_point(double x, double y) const override;
    PhysicalPosition cursor_position() const override;

    bool is_visible() const override;
    bool is_focused() const override;
    bool is_enabled() const override;
    bool is_minimized() const override;
    bool is_maximized() const override;
    bool is_fullscreen() const override;
    bool is_decorated() const override;
    bool is_resizable() const override;
    bool is_always_on_top() const override;
    Theme theme() const override;
    std::string title() const override;

  private:
    // A button press as GdkEventButton reports it: the button number, the pointer position
    // relative to the root window, and the event time in milliseconds.
    struct Press {
        guint button = 0;
        double x_root = 0;
        double y_root = 0;
        guint32 time = 0;
    };

    // Has the signature of the content manager's script-message-with-reply-received signal, whose
    // gboolean result tells WebKit whether the message was taken.
    static gboolean on_message(WebKitUserContentManager *manager, JSCValue *value,
                               WebKitScriptMessageReply *reply, gpointer self);
    static gboolean on_press(GtkWidget *widget, GdkEventButton *event, gpointer self);
    static void on_destroy(GtkWidget *widget, gpointer self);
    // Has the signature of WebKitWebView's decide-policy signal, where TRUE stops further handlers
    // for the decision.
    static gboolean on_decide_policy(WebKitWebView *view, WebKitPolicyDecision *decision,
                                     WebKitPolicyDecisionType type, gpointer self);

    void apply_settings(const std::optional<Icon> &icon);
    static gboolean destroy_later(gpointer self);
    void move_view_into_window();
    // GdkWindowState is a bit set of flags such as iconified, maximized and fullscreen, so a
    // single query can serve several of the is_ checks.
    GdkWindowState window_state() const;

    WindowSettings settings_;
    const CallTarget &target_;
    std::function<void()> on_closed_;
    GtkWidget *window_ = nullptr;
    // Holds the web view until the window is first shown (see the constructor).
    GtkWidget *holder_ = nullptr;
    WebKitWebView *view_ = nullptr;
    WebKitUserContentManager *content_ = nullptr;
    // GLib signal handler id. A successful connection never yields 0, so 0 can stand for "not
    // connected".
    gulong message_signal_ = 0;
    // The last recorded press, or empty when none has been recorded.
    std::optional<Press> last_press_;
    bool closed_ = false;
};

} // namespace shell::gtk
