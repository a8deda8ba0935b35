// The application context: the one value through which the program configures
// the shell. Built once by config::build_app_context (config/app_context.hpp),
// read-only from then on.
#pragma once

#include "assets/asset_provider.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// The page's own origin (a custom URI scheme; the entry page is
// "talvoran://localhost/index.html") and the command channel's origin.
inline constexpr std::string_view kPageScheme = "talvoran";
inline constexpr std::string_view kPageOrigin = "talvoran://localhost";
inline constexpr std::string_view kCommandScheme = "talvoran-ipc";
inline constexpr std::string_view kCommandOrigin = "talvoran-ipc://localhost";

// The name in AppContext::global_scripts of the shell's script that defines
// the global script object (window.__SHELL__).
inline constexpr std::string_view kGlobalObjectScript = "global-object";

enum class Theme { light, dark };

// Sizes are logical pixels. Fields left unset are the shell's defaults.
struct WindowSettings {
    std::string label = "main";
    std::string url = "index.html"; // relative: served from the embedded web files
    std::string title = "Talvoran";
    double width = 800;
    double height = 600;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool skip_taskbar = false;
    bool focus = true;
    bool focusable = true;
    bool create = true; // created at start-up
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool javascript_disabled = false;
    bool drag_drop_enabled = true;
    bool use_https_scheme = false;
    std::optional<double> x, y;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<Theme> theme;
    std::optional<std::string> user_agent;
};

// Pixels as 8-bit red, green, blue, alpha, rows from the top.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;

    friend bool operator==(const Icon &, const Icon &) = default;
};

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;   // after "-", empty when absent
    std::string build; // after "+", empty when absent

    friend bool operator==(const SemVer &, const SemVer &) = default;
};

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// One catalogue entry: "allow-<op>" or "deny-<op>" ("-" for "_"), naming exactly one operation.
struct PermissionEntry {
    std::string identifier;
    bool allow = true;
    std::string operation;
};

struct PermissionSet {
    std::string name;                     // "default"
    std::vector<std::string> permissions; // entry identifiers, or "<module>:default" in core
};

// The catalogue of one built-in module ("core", "app", "event", "image", "menu",
// "path", "resources", "tray", "webview", "window").
struct ModuleCatalogue {
    std::string module;
    std::vector<PermissionEntry> entries;
    std::vector<PermissionSet> sets;
};

// Who may call a granted operation: local pages only, in windows whose label
// matches the pattern ('*' any run, '?' one character).
struct GrantBinding {
    bool local_only = true;
    std::string window_pattern;
};

// Key: {module, operation}, e.g. {"window", "show"}.
using OperationKey = std::pair<std::string, std::string>;

struct PermissionTables {
    std::vector<ModuleCatalogue> catalogue;
    std::map<OperationKey, std::vector<GrantBinding>> granted;
    std::map<OperationKey, std::vector<GrantBinding>> denied;
};

// The grant check before a built-in operation runs: true only when a granted
// binding matches the window label and origin and no denied one does.
// Defined in config/ (target talvoran_config).
bool allowed(const PermissionTables &tables, std::string_view module, std::string_view operation,
             std::string_view window_label, bool local_origin);

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    std::string content_security_policy;
    bool global_object = false;
    // Only the build uses these.
    std::string web_files_folder;
    std::vector<std::string> bundle_icons;
    std::unique_ptr<assets::AssetProvider> assets;
    std::optional<Icon> default_window_icon;
    PackageInfo package_info;
    PermissionTables permissions;
    std::vector<std::string> global_scripts;
};

} // namespace shell
