/*
 * Checks the application context that config::build_app_context assembles from the embedded asset
 * provider: identity strings, content security policy, the single window's settings, package
 * information, the decoded default window icon and the count of granted permissions. The fixture
 * builds a fresh context for each test, and each test asserts the build succeeded before reading
 * it, printing the error text otherwise. One test runs config::build_context_thread_body on a
 * separate thread and compares its result with a direct build. Two table-driven tests fix which
 * strings config::parse_semver accepts and which it refuses.
 */
#include "assets/embedded.hpp"
#include "config/app_context.hpp"
#include "config/semver.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using shell::SemVer;

class Context : public testing::Test {
  protected:
    // Initialised as a member, so every TEST_F builds its own context; the expected holds either
    // the context or an error message, which each test streams out when has_value is false.
    const std::expected<shell::AppContext, std::string> built_ =
        config::build_app_context(assets::embedded_asset_provider());
};

TEST_F(Context, CarriesTheProgramsIdentityPolicyAndBuildValues) {
    // ASSERT rather than EXPECT, because dereferencing built_ on the next line would be undefined
    // if the build had failed.
    ASSERT_TRUE(built_.has_value()) << built_.error();
    const shell::AppContext &context = *built_;
    EXPECT_EQ(context.product_name, "Talvoran Setup");
    EXPECT_EQ(context.version, "1.0.1");
    EXPECT_EQ(context.identifier, "com.talvoran.setup");
    EXPECT_EQ(context.content_security_policy,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "script-src 'self'; connect-src ipc: talvoran-ipc://localhost");
    // Ties the literal above to shell::kCommandOrigin, so changing the constant or the policy text
    // alone makes this check fail.
    EXPECT_TRUE(context.content_security_policy.ends_with(shell::kCommandOrigin));
    EXPECT_TRUE(context.global_object);
    EXPECT_EQ(context.global_scripts, std::vector<std::string>{"global-object"});
    EXPECT_EQ(context.web_files_folder, "../ui");
    EXPECT_EQ(context.bundle_icons, std::vector<std::string>{"icons/icon.ico"});
    ASSERT_NE(context.assets, nullptr);
    EXPECT_TRUE(context.assets->get("/index.html").has_value());
    // The same 96 that the grants tests require of the permission tables' granted map.
    EXPECT_EQ(context.permissions.granted.size(), 96u);
}

TEST_F(Context, HasTheOneWindowMainAsTheProgramSetsIt) {
    ASSERT_TRUE(built_.has_value()) << built_.error();
    ASSERT_EQ(built_->windows.size(), 1u);
    const shell::WindowSettings &window = built_->windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Talvoran");
    EXPECT_EQ(window.width, 460);
    EXPECT_EQ(window.height, 600);

    // Pairing each flag with its name lets one loop report exactly which field differs, instead of
    // a separate assertion per field.
    struct Flag {
        const char *name;
        bool value;
        bool expected;
    };
    const Flag flags[] = {
        {"center", window.center, true},
        {"resizable", window.resizable, false},
        {"maximizable", window.maximizable, false},
        {"minimizable", window.minimizable, true},
        {"closable", window.closable, true},
        {"visible", window.visible, false},
        {"decorations", window.decorations, false},
        {"shadow", window.shadow, true},
        {"skip_taskbar", window.skip_taskbar, false},
        {"focus", window.focus, true},
        {"focusable", window.focusable, true},
        {"create", window.create, true},
        {"fullscreen", window.fullscreen, false},
        {"maximized", window.maximized, false},
        {"transparent", window.transparent, false},
        {"always_on_top", window.always_on_top, false},
        {"always_on_bottom", window.always_on_bottom, false},
        {"visible_on_all_workspaces", window.visible_on_all_workspaces, false},
        {"content_protected", window.content_protected, false},
        {"incognito", window.incognito, false},
        {"zoom_hotkeys_enabled", window.zoom_hotkeys_enabled, false},
        {"browser_extensions_enabled", window.browser_extensions_enabled, false},
        {"javascript_disabled", window.javascript_disabled, false},
        {"drag_drop_enabled", window.drag_drop_enabled, true},
        {"use_https_scheme", window.use_https_scheme, false},
    };
    for (const Flag &flag : flags) {
        EXPECT_EQ(flag.value, flag.expected) << flag.name;
    }
    // Each field is tested for truth, so any one that is set makes the whole expression true and
    // fails the check.
    EXPECT_FALSE(window.x || window.y || window.min_width || window.min_height ||
                 window.max_width || window.max_height || window.theme || window.user_agent);
}

TEST_F(Context, HasThePackageInformationWithTheVersionRead) {
    ASSERT_TRUE(built_.has_value()) << built_.error();
    const shell::PackageInfo &info = built_->package_info;
    EXPECT_EQ(info.name, "Talvoran Setup");
    // The version text 1.0.1 reads as major 1, minor 0, patch 1, with empty pre-release and build
    // parts.
    EXPECT_EQ(info.version, (SemVer{1, 0, 1, "", ""}));
    EXPECT_EQ(info.authors, "");
    EXPECT_EQ(info.description,
              "Talvoran for Windows: the small installer that downloads and installs the app");
    // The length guards against an invisible change in the literal above, such as an added space.
    EXPECT_EQ(info.description.size(), 77u);
    EXPECT_EQ(info.package_name, "talvoran-setup");
}

TEST_F(Context, HasTheDefaultWindowIconFromTheProgramsIconFile) {
    ASSERT_TRUE(built_.has_value()) << built_.error();
    ASSERT_TRUE(built_->default_window_icon.has_value());
    EXPECT_EQ(built_->default_window_icon->width, 32u);
    EXPECT_EQ(built_->default_window_icon->height, 32u);
    // Four bytes per pixel: 32 x 32 x 4 = 4096 RGBA bytes.
    EXPECT_EQ(built_->default_window_icon->rgba.size(), 32u * 32u * 4u);
}

TEST(ContextThread, GivesBackWhatBuildingGives) {
    // Seeded with an error, so if the lambda never assigned it the ASSERT below fails and prints
    // "not run".
    std::expected<shell::AppContext, std::string> from_thread = std::unexpected("not run");
    std::thread thread([&] {
        from_thread = config::build_context_thread_body(assets::embedded_asset_provider());
    });
    // join must come before from_thread is read, since the lambda captures it by reference and
    // writes it on the other thread.
    thread.join();
    ASSERT_TRUE(from_thread.has_value()) << from_thread.error();
    const auto direct = config::build_app_context(assets::embedded_asset_provider());
    ASSERT_TRUE(direct.has_value());
    // Compares a few representative fields rather than requiring AppContext itself to be
    // comparable.
    EXPECT_EQ(from_thread->product_name, direct->product_name);
    EXPECT_EQ(from_thread->content_security_policy, direct->content_security_policy);
    EXPECT_EQ(from_thread->default_window_icon, direct->default_window_icon);
    EXPECT_EQ(from_thread->permissions.granted.size(), direct->permissions.granted.size());
}

TEST(SemanticVersion, ReadsMajorMinorPatchAndTheOptionalParts) {
    struct Case {
        const char *text;
        SemVer version;
    };
    // The last case is 2^64 - 1, the largest value a 64-bit unsigned component holds; the refusal
    // list holds the next value up, so overflow must be rejected rather than wrapped.
    const Case cases[] = {
        {"1.0.1", {1, 0, 1, "", ""}},
        {"0.0.0", {0, 0, 0, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"1.2.3-alpha.1", {1, 2, 3, "alpha.1", ""}},
        {"1.2.3-rc-1", {1, 2, 3, "rc-1", ""}},
        {"1.2.3+build.5", {1, 2, 3, "", "build.5"}},
        {"1.2.3+007", {1, 2, 3, "", "007"}},
        {"1.2.3-beta+exp.sha.5114f85", {1, 2, 3, "beta", "exp.sha.5114f85"}},
        {"1.2.3-0.a", {1, 2, 3, "0.a", ""}},
        {"18446744073709551615.0.0", {18446744073709551615u, 0, 0, "", ""}},
    };
    for (const Case &c : cases) {
        const auto read = config::parse_semver(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.version) << c.text;
    }
}

TEST(SemanticVersion, RefusesTextThatIsNoVersion) {
    // Refused: too few or too many components, leading zeros in a number, non-digits, surrounding
    // spaces, an empty or leading-zero pre-release identifier, an empty identifier, an underscore,
    // a second plus, a sign, a non-ASCII byte and an overflowing major.
    for (const char *text : {"",
                             "1",
                             "1.0",
                             "1.0.1.2",
                             "01.0.1",
                             "1.00.1",
                             "1.0.01",
                             "1.a.1",
                             "1..1",
                             "v1.0.1",
                             " 1.0.1",
                             "1.0.1 ",
                             "1.0.1-",
                             "1.0.1+",
                             "1.0.1-01",
                             "1.0.1-a..b",
                             "1.0.1-a_b",
                             "1.0.1+a+b",
                             "-1.0.1",
                             "1.0.1-\xc3\xa9",
                             "18446744073709551616.0.0"}) {
        const auto read = config::parse_semver(text);
        EXPECT_FALSE(read.has_value()) << '"' << text << '"';
        if (!read) {
            // The error must quote the rejected text, so a caller can see which input failed.
            EXPECT_NE(read.error().find(text), std::string::npos) << read.error();
        }
    }
}

} // namespace
