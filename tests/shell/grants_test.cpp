/*
 * Checks the permission tables from config::build_permission_tables and the decisions
 * shell::allowed makes from them. The catalogue holds a core module and nine others, each with
 * paired allow and deny entries and a single default set; the tests count these, check how
 * identifiers are spelled, and check that core's default is the union of the nine module defaults.
 * kNotAllowed lists the operations that the main window's local pages must be refused, so every
 * other catalogued operation must be allowed there, while any other label or any non-local page
 * gets nothing. A final table checks config::label_matches on whole labels with * and ? wildcards.
 */
#include "config/permissions.hpp"
#include "shell/context.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace {

using shell::OperationKey;

// What the page's window may not call, module by module.
const std::map<std::string, std::set<std::string>> kNotAllowed = {
    {"app",
     {"app_hide", "app_show", "default_window_icon", "exit", "fetch_data_store_identifiers",
      "remove_data_store", "set_app_theme", "set_dock_visibility"}},
    {"webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
      "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
      "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_show"}},
    {"window",
     {"center",
      "create",
      "destroy",
      "hide",
      "maximize",
      "request_user_attention",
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
      "start_resize_dragging",
      "toggle_maximize",
      "unmaximize",
      "unminimize"}},
};

// Granted although the window module's default set does not hold them.
const std::set<std::string> kWindowExtras = {"show", "close", "minimize", "start_dragging"};

class Grants : public testing::Test {
  protected:
    // Built once per test as a member, so tests cannot disturb each other's tables.
    const shell::PermissionTables tables_ = config::build_permission_tables();

    // Linear search by module name; throwing when the name is absent fails the calling test with
    // the message instead of returning a dangling reference.
    const shell::ModuleCatalogue &module(std::string_view name) const {
        for (const auto &catalogue : tables_.catalogue) {
            if (catalogue.module == name) {
                return catalogue;
            }
        }
        throw std::runtime_error("no catalogue " + std::string(name));
    }
    // Every operation of the nine modules, from their allow entries.
    std::vector<OperationKey> operations() const {
        // Core contributes nothing because it has no entries, and taking only allow entries lists
        // each operation once, since every operation has exactly one allow and one deny entry.
        std::vector<OperationKey> all;
        for (const auto &catalogue : tables_.catalogue) {
            for (const auto &entry : catalogue.entries) {
                if (entry.allow) {
                    all.emplace_back(catalogue.module, entry.operation);
                }
            }
        }
        return all;
    }
    bool in_main(const OperationKey &key) const {
        // The true argument marks a local page; GiveOtherWindowsAndRemotePagesNothing passes false
        // for the remote case.
        return shell::allowed(tables_, key.first, key.second, "main", true);
    }
};

TEST_F(Grants, CatalogueHasTheCoreAndNineModulesWith165Operations) {
    const std::map<std::string, std::size_t> expected_counts = {
        {"core", 0}, {"app", 16},  {"event", 4},     {"image", 5},    {"menu", 22},
        {"path", 8}, {"tray", 12}, {"resources", 1}, {"webview", 18}, {"window", 79}};
    std::map<std::string, std::size_t> counts;
    std::size_t entries = 0;
    for (const auto &catalogue : tables_.catalogue) {
        // Halved because each operation has one allow and one deny entry, which the loop below
        // checks; window's 158 entries give 79 operations.
        counts[catalogue.module] = catalogue.entries.size() / 2;
        entries += catalogue.entries.size();
        ASSERT_EQ(catalogue.sets.size(), 1u) << catalogue.module;
        EXPECT_EQ(catalogue.sets[0].name, "default");
        std::set<std::string> allow, deny;
        for (const auto &entry : catalogue.entries) {
            std::string spelled = entry.operation;
            // Identifiers spell the operation with hyphens, so set_title must appear as
            // allow-set-title and deny-set-title.
            std::replace(spelled.begin(), spelled.end(), '_', '-');
            EXPECT_EQ(entry.identifier, (entry.allow ? "allow-" : "deny-") + spelled);
            // insert reports false in second for a repeat, so an operation listed twice under the
            // same kind is caught.
            EXPECT_TRUE((entry.allow ? allow : deny).insert(entry.operation).second)
                << catalogue.module << ":" << entry.identifier << " twice";
        }
        // Equal sets mean no operation has an allow entry without a deny entry, or the reverse.
        EXPECT_EQ(allow, deny) << catalogue.module;
    }
    EXPECT_EQ(counts, expected_counts);
    // 330 = 2 x 165, and 165 is the sum of the expected counts: 16 + 4 + 5 + 22 + 8 + 12 + 1 + 18
    // + 79.
    EXPECT_EQ(entries, 330u);
    EXPECT_EQ(operations().size(), 165u);
}

TEST_F(Grants, CoreDefaultIsTheUnionOfTheNineModuleDefaults) {
    // Core's only set lists module:default references rather than allow- identifiers.
    std::set<std::string> members(module("core").sets[0].permissions.begin(),
                                  module("core").sets[0].permissions.end());
    EXPECT_EQ(members,
              (std::set<std::string>{"app:default", "event:default", "image:default",
                                     "menu:default", "path:default", "resources:default",
                                     "tray:default", "webview:default", "window:default"}));
    std::size_t defaults = 0;
    for (const auto &catalogue : tables_.catalogue) {
        if (catalogue.module == "core") {
            continue;
        }
        for (const std::string &member : catalogue.sets[0].permissions) {
            EXPECT_TRUE(member.starts_with("allow-")) << member;
            // Each default member must name an existing entry of its own module, so a misspelt
            // member in a set is reported.
            const auto known = std::find_if(catalogue.entries.begin(), catalogue.entries.end(),
                                            [&](const auto &e) { return e.identifier == member; });
            EXPECT_NE(known, catalogue.entries.end()) << catalogue.module << ":" << member;
        }
        defaults += catalogue.sets[0].permissions.size();
    }
    // 92 default members across the nine modules; the loop below requires that none of the four
    // kWindowExtras appears among window's 28.
    EXPECT_EQ(defaults, 92u);
    EXPECT_EQ(module("window").sets[0].permissions.size(), 28u);
    for (const std::string &extra : kWindowExtras) {
        const auto &set = module("window").sets[0].permissions;
        EXPECT_EQ(std::count(set.begin(), set.end(), "allow-" + extra), 0) << extra;
    }
}

TEST_F(Grants, Allow96OperationsToLocalPagesInMainAndDenyNone) {
    EXPECT_EQ(tables_.granted.size(), 96u);
    // No deny entry is in force at all.
    EXPECT_TRUE(tables_.denied.empty());
    for (const auto &[key, bindings] : tables_.granted) {
        // Every granted operation has exactly one binding, limited to local pages in the window
        // pattern main.
        ASSERT_EQ(bindings.size(), 1u) << key.first << ":" << key.second;
        EXPECT_TRUE(bindings[0].local_only);
        EXPECT_EQ(bindings[0].window_pattern, "main");
    }

    std::size_t allowed = 0, refused = 0;
    for (const OperationKey &key : operations()) {
        const auto listed = kNotAllowed.find(key.first);
        // An operation is expected to be allowed unless its module's kNotAllowed list names it;
        // modules absent from kNotAllowed are allowed in full.
        const bool expected = listed == kNotAllowed.end() || listed->second.count(key.second) == 0;
        EXPECT_EQ(in_main(key), expected) << key.first << ":" << key.second;
        (in_main(key) ? allowed : refused)++;
    }
    EXPECT_EQ(allowed, 96u);
    // 69 = 8 + 14 + 47, the sizes of the app, webview and window lists in kNotAllowed, and 96 + 69
    // = 165.
    EXPECT_EQ(refused, 69u);
}

TEST_F(Grants, GiveThePageItsWindowOperationsAndNothingThatChangesTheWindow) {
    struct Case {
        const char *operation;
        bool allowed;
    };
    // internal_toggle_maximize is allowed while toggle_maximize is refused, so operations are
    // matched by exact name; an unknown name is refused.
    const Case cases[] = {
        {"show", true},
        {"close", true},
        {"minimize", true},
        {"start_dragging", true},
        {"internal_toggle_maximize", true},
        {"inner_size", true},
        {"is_maximized", true},
        {"title", true},
        {"scale_factor", true},
        {"hide", false},
        {"maximize", false},
        {"set_title", false},
        {"set_size", false},
        {"toggle_maximize", false},
        {"no_such_operation", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(shell::allowed(tables_, "window", c.operation, "main", true), c.allowed)
            << c.operation;
    }
    EXPECT_FALSE(shell::allowed(tables_, "webview", "create_webview", "main", true));
    EXPECT_FALSE(shell::allowed(tables_, "app", "exit", "main", true));
    EXPECT_TRUE(shell::allowed(tables_, "app", "version", "main", true));
    // Module names match case-sensitively, and core grants no operation of its own.
    EXPECT_FALSE(shell::allowed(tables_, "Window", "show", "main", true));
    EXPECT_FALSE(shell::allowed(tables_, "core", "show", "main", true));
}

TEST_F(Grants, GiveOtherWindowsAndRemotePagesNothing) {
    for (const OperationKey &key : operations()) {
        // Near misses of main: empty, different case, longer, shorter, a leading space, and a
        // literal star, which must not act as a wildcard when it is the label.
        for (const char *label : {"", "Main", "main2", "mai", "other", " main", "*"}) {
            EXPECT_FALSE(shell::allowed(tables_, key.first, key.second, label, true))
                << label << " " << key.first << ":" << key.second;
        }
        // Even the main window is refused when the page is not local, since every binding is
        // local_only.
        EXPECT_FALSE(shell::allowed(tables_, key.first, key.second, "main", false))
            << key.first << ":" << key.second;
    }
}

TEST(LabelPatterns, MatchWholeLabels) {
    struct Case {
        const char *pattern;
        const char *label;
        bool matches;
    };
    // * matches any run including none, ? exactly one character, and the whole label must match;
    // a*b*c fails on aXbYcZ because Z follows the last c.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"", "", true},
        {"*", "", true},
        {"*", "anything", true},
        {"m*n", "main", true},
        {"m*n", "mains", false},
        {"ma?n", "main", true},
        {"ma?n", "man", false},
        {"*-settings", "a-settings", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYcZ", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(config::label_matches(c.pattern, c.label), c.matches)
            << c.pattern << " ~ " << c.label;
    }
}

} // namespace
