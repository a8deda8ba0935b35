/*
 * Builds the permission catalogue for the built-in modules, resolves the main window's capability
 * list into grant tables, and answers allow checks against them. build_permission_tables makes one
 * catalogue per module, holding an allow and a deny entry for each operation and a "default" set.
 * A leading "core" catalogue's default set names every module's default set. resolve follows
 * "<module>:<name>" references through sets down to entries, and each resolved entry becomes a
 * binding in the granted or denied table. allowed then needs a matching granted binding and no
 * matching denied one, using label_matches for the window-label glob.
 */
#include "config/permissions.hpp"

#include <array>
#include <initializer_list>

namespace config {

namespace {

// A module whose default set holds every one of its operations.
constexpr std::initializer_list<std::string_view> kAllOperations = {};

// Static description of one module: its operation names and which of them its default set allows.
struct ModuleOperations {
    std::string_view module;
    std::initializer_list<std::string_view> operations;
    std::initializer_list<std::string_view> defaults; // kAllOperations: the whole module
};

// Every built-in operation of each module, and the module's default set.
const std::array<ModuleOperations, 9> &modules() {
    // Built on the first call. The defaults lists reuse names from their own operations lists, and
    // build_permission_tables takes the modules in this order.
    static const std::array<ModuleOperations, 9> kModules{{
        {"app",
         {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
          "fetch_data_store_identifiers", "identifier", "name", "register_listener",
          "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
          "shell_version", "supports_multiple_windows", "version"},
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "shell_version", "supports_multiple_windows", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}, kAllOperations},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, kAllOperations},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"},
         kAllOperations},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory"},
         kAllOperations},
        {"resources", {"close"}, kAllOperations},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
          "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
         kAllOperations},
        {"webview",
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
          "set_webview_background_color", "set_webview_focus", "set_webview_position",
          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
          "webview_position", "webview_show", "webview_size"},
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name",
          "available_monitors",
          "center",
          "close",
          "create",
          "current_monitor",
          "cursor_position",
          "destroy",
          "get_all_windows",
          "hide",
          "inner_position",
          "inner_size",
          "internal_toggle_maximize",
          "is_always_on_top",
          "is_closable",
          "is_decorated",
          "is_enabled",
          "is_focused",
          "is_fullscreen",
          "is_maximizable",
          "is_maximized",
          "is_minimizable",
          "is_minimized",
          "is_resizable",
          "is_visible",
          "maximize",
          "minimize",
          "monitor_from_point",
          "outer_position",
          "outer_size",
          "primary_monitor",
          "request_user_attention",
          "scale_factor",
          "scene_identifier",
          "set_always_on_bottom",
          "set_always_on_top",
          "set_background_color",
          "set_badge_count",
          "set_badge_label",
          "set_closable",
          "set_content_protected",
          "set_cursor_grab",
          "set_cursor_icon",
          "set_cursor_position",
          "set_cursor_visible",
          "set_decorations",
          "set_effects",
          "set_enabled",
          "set_focus",
          "set_focusable",
          "set_fullscreen",
          "set_fullscreen_on_monitor",
          "set_icon",
          "set_ignore_cursor_events",
          "set_max_size",
          "set_maximizable",
          "set_min_size",
          "set_minimizable",
          "set_overlay_icon",
          "set_position",
          "set_progress_bar",
          "set_resizable",
          "set_shadow",
          "set_simple_fullscreen",
          "set_size",
          "set_size_constraints",
          "set_skip_taskbar",
          "set_theme",
          "set_title",
          "set_title_bar_style",
          "set_visible_on_all_workspaces",
          "show",
          "start_dragging",
          "start_resize_dragging",
          "theme",
          "title",
          "toggle_maximize",
          "unmaximize",
          "unminimize"},
         {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
          "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
          "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
          "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
          "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
          "scale_factor",       "scene_identifier",   "theme",           "title"}},
    }};
    return kModules;
}

// What the page's window is granted: every module's defaults, plus the four
// window operations the page itself uses (show, close, minimise, drag).
constexpr std::array<std::string_view, 5> kMainCapability{
    "core:default", "window:allow-show", "window:allow-close", "window:allow-minimize",
    "window:allow-start-dragging"};

// Turns an operation into a catalogue entry identifier: "allow-" or "deny-" followed by the name
// with each underscore made a hyphen, so (true, "set_app_theme") gives "allow-set-app-theme".
std::string entry_identifier(bool allow, std::string_view operation) {
    std::string identifier = allow ? "allow-" : "deny-";
    for (const char c : operation) {
        identifier += c == '_' ? '-' : c;
    }
    return identifier;
}

// Linear search that returns the first match or nullptr. The pointer points into the vector, so it
// is usable only while the vector is not resized.
const shell::ModuleCatalogue *find_module(const std::vector<shell::ModuleCatalogue> &catalogue,
                                          std::string_view module) {
    for (const shell::ModuleCatalogue &entry : catalogue) {
        if (entry.module == module) {
            return &entry;
        }
    }
    return nullptr;
}

// Resolves "<module>:<entry or set>" to catalogue entries, following sets.
void resolve(const std::vector<shell::ModuleCatalogue> &catalogue, std::string_view reference,
             std::vector<std::pair<std::string, const shell::PermissionEntry *>> &out) {
    // "core:default" splits into module "core" and name "default". With no colon, colon is npos
    // and colon + 1 wraps to 0, so module and name are both the whole reference.
    const std::size_t colon = reference.find(':');
    const std::string_view module = reference.substr(0, colon);
    const std::string_view name = reference.substr(colon + 1);
    const shell::ModuleCatalogue *catalogue_entry = find_module(catalogue, module);
    // An unknown module adds nothing and reports nothing, and so does an unknown name in a known
    // module, which falls through both loops.
    if (catalogue_entry == nullptr) {
        return;
    }
    // Entries are tried before sets, so a name used for both resolves to the entry.
    for (const shell::PermissionEntry &entry : catalogue_entry->entries) {
        if (entry.identifier == name) {
            out.emplace_back(std::string(module), &entry);
            return;
        }
    }
    for (const shell::PermissionSet &set : catalogue_entry->sets) {
        if (set.name == name) {
            for (const std::string &member : set.permissions) {
                // An unqualified member such as "allow-show" is read in the set's own module. A
                // qualified one such as core's "app:default" is resolved as written, which is how
                // core:default reaches every module's entries.
                const bool qualified = member.find(':') != std::string::npos;
                resolve(catalogue, qualified ? member : std::string(module) + ":" + member, out);
            }
            return;
        }
    }
}

} // namespace

// All module catalogues are built and core is put at the front before anything is resolved.
// resolve keeps pointers into tables.catalogue, and the front insertion moves every element.
shell::PermissionTables build_permission_tables() {
    shell::PermissionTables tables;
    shell::ModuleCatalogue core{"core", {}, {{"default", {}}}};
    for (const ModuleOperations &module : modules()) {
        shell::ModuleCatalogue catalogue{std::string(module.module), {}, {{"default", {}}}};
        for (const std::string_view operation : module.operations) {
            // Each operation gets two entries, allow first: "exit" becomes "allow-exit" and
            // "deny-exit".
            for (const bool allow : {true, false}) {
                catalogue.entries.push_back(
                    {entry_identifier(allow, operation), allow, std::string(operation)});
            }
        }
        // An empty defaults list means the whole module, which holds for event, image, menu, path,
        // resources and tray. Only allow identifiers enter a default set.
        const bool all = module.defaults.size() == 0;
        for (const std::string_view operation : all ? module.operations : module.defaults) {
            catalogue.sets.front().permissions.push_back(entry_identifier(true, operation));
        }
        core.sets.front().permissions.push_back(std::string(module.module) + ":default");
        tables.catalogue.push_back(std::move(catalogue));
    }
    tables.catalogue.insert(tables.catalogue.begin(), std::move(core));

    std::vector<std::pair<std::string, const shell::PermissionEntry *>> entries;
    // Every reference here and every default-set member names an allow entry, so with this data
    // denied stays empty.
    for (const std::string_view reference : kMainCapability) {
        resolve(tables.catalogue, reference, entries);
    }
    for (const auto &[module, entry] : entries) {
        auto &table = entry->allow ? tables.granted : tables.denied;
        // operator[] creates an empty list for a new key. The emptiness check gives each key the
        // single binding {true, kMainWindow}, however many references resolve to it.
        auto &bindings = table[{module, entry->operation}];
        if (bindings.empty()) {
            bindings.push_back({true, std::string(kMainWindow)});
        }
    }
    return tables;
}

// Greedy match that remembers only the last star. On a mismatch after a '*', the star absorbs one
// more label character and matching restarts after it. Trace for "ma*" against "main": 'm' and 'a'
// match, the star is recorded at p = 2, then two retries reach l = 4 with p = 3, the pattern's
// size, so the result is true. An empty label matches only a pattern made of stars, the empty
// pattern included.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with one backtrack point: linear enough for labels.
    std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
    while (l < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
            ++p;
            ++l;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

} // namespace config

namespace shell {

namespace {

// A key absent from the table matches nothing. Otherwise the first binding that fits wins. A
// local-only binding counts only for a local origin, and its pattern must match the label.
bool any_binding_matches(const std::map<OperationKey, std::vector<GrantBinding>> &table,
                         const OperationKey &key, std::string_view window_label,
                         bool local_origin) {
    const auto it = table.find(key);
    if (it == table.end()) {
        return false;
    }
    for (const GrantBinding &binding : it->second) {
        if ((local_origin || !binding.local_only) &&
            config::label_matches(binding.window_pattern, window_label)) {
            return true;
        }
    }
    return false;
}

} // namespace

// Deny by default: an operation missing from granted is refused, and a matching denied binding
// overrides any grant. For example, "window" "show" from a local origin in window "main" is
// allowed through the binding made for window:allow-show, while label "other" fails the pattern.
bool allowed(const PermissionTables &tables, std::string_view module, std::string_view operation,
             std::string_view window_label, bool local_origin) {
    const OperationKey key{std::string(module), std::string(operation)};
    return any_binding_matches(tables.granted, key, window_label, local_origin) &&
           !any_binding_matches(tables.denied, key, window_label, local_origin);
}

} // namespace shell
