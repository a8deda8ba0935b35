/*
 * Keeps GTK's prefer-dark setting in step with the colour scheme that the desktop settings portal
 * reports. follow_desktop_colour_scheme first records GTK's own value and then asks, without
 * waiting, for a session-bus proxy. on_proxy subscribes to the portal's signals and asks for the
 * current value with ReadOne; on_read falls back to Read once when the portal has no ReadOne. Both
 * the reply and each SettingChanged signal end in apply, which unwraps the value and sets the GTK
 * setting, or restores the recorded initial value when the desktop states no preference.
 */
#include "shell/gtk/appearance.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace shell::gtk {
namespace {

// The portal namespace and key of the colour scheme: both calls ask for them, and on_signal
// accepts only changes to this pair.
constexpr const char *kNamespace = "org.freedesktop.appearance";
constexpr const char *kKey = "color-scheme";

// GTK's own value before the desktop had a say, for "no preference".
gboolean initial_prefer_dark = FALSE;

// Works on its own reference, so the caller still releases its value. It strips every variant
// layer, so both reply shapes reach the same uint32; any other type leaves the setting unchanged.
void apply(GVariant *value) {
    // Read answers the value wrapped once more than ReadOne and the signal.
    GVariant *inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant *next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        // Example: 1 sets true and 2 sets false. 0, or any unknown value, gives nullopt, so
        // value_or restores what GTK had before the desktop was asked.
        std::optional<bool> dark = prefers_dark(g_variant_get_uint32(inner));
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                     dark.value_or(initial_prefer_dark), nullptr);
    }
    g_variant_unref(inner);
}

// Skips every other signal and any parameter shape other than (ssv), so the g_variant_get below
// always matches the type it unpacks.
void on_signal(GDBusProxy *, gchar *, gchar *signal, GVariant *parameters, gpointer) {
    if (g_strcmp0(signal, "SettingChanged") != 0 ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    const gchar *space = nullptr;
    const gchar *key = nullptr;
    GVariant *value = nullptr;
    // The &s strings are borrowed from parameters, while v hands over a new reference, which is
    // dropped after apply.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    if (g_strcmp0(space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0)
        apply(value);
    g_variant_unref(value);
}

// method is the name of the call that failed or succeeded, passed as a static string. A ReadOne
// rejected as unknown is retried once as Read; a failed Read ends the chain, and the setting stays
// as it was.
void on_read(GObject *source, GAsyncResult *result, gpointer method) {
    GError *error = nullptr;
    GVariant *reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
    if (!reply) {
        // Portals older than ReadOne know only Read.
        if (g_strcmp0(static_cast<const char *>(method), "ReadOne") == 0 &&
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
            g_dbus_proxy_call(G_DBUS_PROXY(source), "Read", g_variant_new("(ss)", kNamespace, kKey),
                              G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_read,
                              const_cast<char *>("Read"));
        g_error_free(error);
        return;
    }
    GVariant *value = nullptr;
    // The reply is a tuple that holds one variant; apply unwraps whatever lies inside it.
    g_variant_get(reply, "(v)", &value);
    apply(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

// The error is discarded: with no proxy there are no signals and no read, and GTK keeps its
// setting.
void on_proxy(GObject *, GAsyncResult *result, gpointer) {
    GDBusProxy *proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
    if (!proxy)
        return; // no session bus: the theme decides
    // The proxy stays for the life of the process, to hear changes.
    g_signal_connect(proxy, "g-signal", G_CALLBACK(on_signal), nullptr);
    g_dbus_proxy_call(proxy, "ReadOne", g_variant_new("(ss)", kNamespace, kKey),
                      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_read,
                      const_cast<char *>("ReadOne"));
}

} // namespace

std::optional<bool> prefers_dark(std::uint32_t portal_colour_scheme) {
    switch (portal_colour_scheme) {
    case 1:
        return true;
    case 2:
        return false;
    default:
        return std::nullopt;
    }
}

// Reads the default GtkSettings, so GTK must be initialised first; build_and_run calls this after
// gtk_init_check. The recorded value is what apply falls back to.
void follow_desktop_colour_scheme() {
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 &initial_prefer_dark, nullptr);
    // Returns at once. No portal is auto-started and no properties are loaded, so nothing waits on
    // the bus, and on_proxy runs later from the main loop.
    g_dbus_proxy_new_for_bus(
        G_BUS_TYPE_SESSION,
        static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START |
                                     G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES),
        nullptr, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
        "org.freedesktop.portal.Settings", nullptr, on_proxy, nullptr);
}

} // namespace shell::gtk
