/*
 * Builds the shell's application context for the setup program: fixed product identity, one hidden
 * frameless main window, a content security policy, bundled web files and icons, the asset
 * provider, package information and permission tables. The version text is parsed when the context
 * is built, and a parse failure is the only error returned. build_context_thread_body only
 * forwards to build_app_context.
 */
#include "config/app_context.hpp"

#include "config/permissions.hpp"
#include "config/semver.hpp"
#include "config/window_icon.hpp"

#include <memory>
#include <utility>

namespace config {

namespace {

constexpr std::string_view kProductName = "Talvoran Setup";
constexpr std::string_view kVersion = "1.0.1";
constexpr std::string_view kIdentifier = "com.talvoran.setup";
constexpr std::string_view kDescription =
    "Talvoran for Windows: the small installer that downloads and installs the app";
constexpr std::string_view kPackageName = "talvoran-setup";

// The fifth directive lets the page reach the command channel and nothing else.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src ipc: talvoran-ipc://localhost";
// Compilation fails if the policy and the shell's command origin drift apart.
static_assert(kContentSecurityPolicy.ends_with(shell::kCommandOrigin));

// Departs from the shell's defaults only where the program's window differs:
// size, centred, fixed size, hidden until the page has painted, no frame.
shell::WindowSettings main_window() {
    shell::WindowSettings window;
    window.label = std::string(kMainWindow);
    window.url = "index.html";
    window.title = "Talvoran";
    window.width = 460;
    window.height = 600;
    window.center = true;
    window.resizable = false;
    window.maximizable = false;
    window.visible = false;
    window.decorations = false;
    return window;
}

} // namespace

std::expected<shell::AppContext, std::string> build_app_context(assets::AssetProvider assets) {
    shell::AppContext context;
    context.product_name = kProductName;
    context.version = kVersion;
    context.identifier = kIdentifier;
    context.windows.push_back(main_window());
    context.content_security_policy = kContentSecurityPolicy;
    context.global_object = true;
    context.web_files_folder = "../ui";
    context.bundle_icons = {"icons/icon.ico"};
    // The provider is moved onto the heap, so the context owns it.
    context.assets = std::make_unique<assets::AssetProvider>(std::move(assets));
    context.default_window_icon = load_window_icon(program_icon_file());

    // This check comes after the fields above are filled; on failure that partly built context is
    // discarded.
    auto version = parse_semver(kVersion);
    if (!version) {
        return std::unexpected(version.error());
    }
    // The third field is left empty.
    context.package_info = {std::string(kProductName), std::move(*version), "",
                            std::string(kDescription), std::string(kPackageName)};
    context.permissions = build_permission_tables();
    context.global_scripts = {std::string(shell::kGlobalObjectScript)};
    return context;
}

std::expected<shell::AppContext, std::string>
build_context_thread_body(assets::AssetProvider assets) {
    return build_app_context(std::move(assets));
}

} // namespace config
