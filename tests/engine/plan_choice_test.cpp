/*
 * Checks how the engine turns a parsed update manifest into an install plan, resolving relative
 * paths against the base folder kBase. entry_url and entry_file_name are the two string helpers a
 * plan entry is built from, and each is tested on its own first. choose_plan is then driven
 * through a table of manifests and machine architectures, and its chosen installer and package are
 * compared with the expected URLs and sizes. A last test ties machine_arch to the platform layer's
 * own answer.
 */
#include "engine/plan.hpp"

#include <gtest/gtest.h>

namespace {

using engine::FileEntry;
using engine::InstallPlan;
using engine::Manifest;
using engine::PackageEntry;
using engine::PlanEntry;

constexpr std::string_view kBase = "https://u.example/desktop/updates/";

TEST(EntryUrl, ResolvesAgainstTheBaseWithoutNormalising) {
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {kBase, "Talvoran-Web-Setup.exe",
         "https://u.example/desktop/updates/Talvoran-Web-Setup.exe"},
        {kBase, "/dir/file.zip", "https://u.example/desktop/updates/dir/file.zip"},
        {kBase, "///x", "https://u.example/desktop/updates/x"},
        {kBase, "../up/./a b.exe", "https://u.example/desktop/updates/../up/./a b.exe"},
        {kBase, "pkg/app.zip?v=2", "https://u.example/desktop/updates/pkg/app.zip?v=2"},
        {kBase, "https://cdn.example/a.exe", "https://cdn.example/a.exe"},
        {kBase, "http://cdn.example/a.exe", "http://cdn.example/a.exe"},
        {kBase, "HTTPS://cdn.example/a.exe",
         "https://u.example/desktop/updates/HTTPS://cdn.example/a.exe"},
        {"/", "latest.yml", "/latest.yml"},
    };
    for (auto [base, path, url] : cases)
        EXPECT_EQ(engine::entry_url(base, path), url) << path;
}

// The name is cut at the last '/' before the query is removed, so a slash inside the query wins:
// "a/b.exe?x=/y" gives "y", and "dir/?q" gives "". Backslash and '#' are ordinary characters here.
TEST(EntryFileName, TakesTheLastSegmentWithoutItsQuery) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Talvoran-Web-Setup.exe", "Talvoran-Web-Setup.exe"},
        {"pkg/app.zip?v=2", "app.zip"},
        {"https://cdn.example/a/b.exe?x=/y", "y"},
        {"dir/", ""},
        {"dir/?q", ""},
        {"a\\b#c", "a\\b#c"},
        {"?only", ""},
        {"", ""},
    };
    for (auto [path, name] : cases)
        EXPECT_EQ(engine::entry_file_name(path), name) << path;
}

// Builds a manifest file entry whose size stays absent unless a test passes one.
FileEntry file(std::string url, std::optional<std::uint64_t> size = std::nullopt) {
    return FileEntry{std::move(url), "sha-" + url, size};
}

struct ChoiceCase {
    std::string name;
    Manifest manifest;
    std::string_view arch;
    std::optional<std::string> installer_url; // nullopt: the choice fails
    std::uint64_t installer_size = 0;
    // Expected package URL; nullopt means the plan must carry no package at all.
    std::optional<std::string> package_url;
};

// The table shows these rules. The installer is the first file whose name ends in ".exe", compared
// without case and with no query after it, unless a name has "-Web-Setup" in exactly that case,
// which wins. With no such file the top-level path is used, with size 0. With neither, the choice
// fails even when packages exist. The package is the exact-key entry for the arch, and arm64 falls
// back to x64 but not the reverse.
TEST(ChoosePlan, InstallerAndPackageByTheRules) {
    using Packages = std::map<std::string, PackageEntry>;
    const PackageEntry x64{"pkg/x64.zip", "p-x64", 100};
    const PackageEntry arm{"pkg/arm64.zip", "p-arm", 200};
    const std::string b(kBase);
    const std::vector<ChoiceCase> cases = {
        {"first exe",
         {"1", {file("a.zip"), file("Setup.exe", 5), file("Other.exe")}, {}, {}, {}},
         "x64",
         b + "Setup.exe",
         5,
         std::nullopt},
        {"upper-case EXE counts",
         {"1", {file("SETUP.EXE")}, {}, {}, {}},
         "x64",
         b + "SETUP.EXE",
         0,
         std::nullopt},
        {"exe then query does not",
         {"1", {file("a.exe?x=1")}, {}, "top.exe", {}},
         "x64",
         b + "top.exe",
         0,
         std::nullopt},
        {"Web-Setup preferred",
         {"1", {file("Full.exe", 1), file("T-Web-Setup.exe", 2)}, {}, {}, {}},
         "x64",
         b + "T-Web-Setup.exe",
         2,
         std::nullopt},
        {"web-setup lower case does not count",
         {"1", {file("Full.exe", 1), file("t-web-setup.exe", 2)}, {}, {}, {}},
         "x64",
         b + "Full.exe",
         1,
         std::nullopt},
        {"top-level path when no exe",
         {"1", {file("a.zip", 9)}, {}, "dir/Setup.exe", "top-sha"},
         "x64",
         b + "dir/Setup.exe",
         0,
         std::nullopt},
        {"nothing",
         {"1", {file("a.zip")}, Packages{{"x64", x64}}, {}, {}},
         "x64",
         std::nullopt,
         0,
         std::nullopt},
        {"arm64 machine takes arm64",
         {"1", {file("S.exe")}, Packages{{"x64", x64}, {"arm64", arm}}, {}, {}},
         "arm64",
         b + "S.exe",
         0,
         b + "pkg/arm64.zip"},
        {"x64 machine takes x64",
         {"1", {file("S.exe")}, Packages{{"x64", x64}, {"arm64", arm}}, {}, {}},
         "x64",
         b + "S.exe",
         0,
         b + "pkg/x64.zip"},
        {"only arm64 on x64: none",
         {"1", {file("S.exe")}, Packages{{"arm64", arm}}, {}, {}},
         "x64",
         b + "S.exe",
         0,
         std::nullopt},
        {"only x64 on arm64: x64",
         {"1", {file("S.exe")}, Packages{{"x64", x64}}, {}, {}},
         "arm64",
         b + "S.exe",
         0,
         b + "pkg/x64.zip"},
        {"keys are exact",
         {"1", {file("S.exe")}, Packages{{"X64", x64}}, {}, {}},
         "x64",
         b + "S.exe",
         0,
         std::nullopt},
        {"empty packages",
         {"1", {file("S.exe")}, Packages{}, {}, {}},
         "x64",
         b + "S.exe",
         0,
         std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = engine::choose_plan(c.manifest, kBase, c.arch);
        if (!c.installer_url) {
            ASSERT_FALSE(plan.has_value());
            // Every failing case must fail with this exact manifest error, not merely with some
            // error.
            EXPECT_EQ(plan.error(),
                      (engine::InstallError{"manifest", "no installer in latest.yml"}));
            continue;
        }
        ASSERT_TRUE(plan.has_value()) << plan.error().detail;
        EXPECT_EQ(plan->version, "1");
        EXPECT_EQ(plan->installer.url, *c.installer_url);
        EXPECT_EQ(plan->installer.size, c.installer_size);
        // Presence must match both ways, so an unexpected package also fails the case.
        EXPECT_EQ(plan->package.has_value(), c.package_url.has_value());
        if (plan->package && c.package_url) {
            EXPECT_EQ(plan->package->url, *c.package_url);
        }
    }
}

// An absolute installer URL is kept, and its last segment becomes the name. The package path loses
// its leading slash, keeps its query, and with no digest and no size yields nullopt and 0. The
// top-level path and digest are ignored while an .exe file entry exists.
TEST(ChoosePlan, EntriesCarryNameDigestAndSize) {
    Manifest manifest{"2.0.0",
                      {FileEntry{"https://cdn.example/x/T-Web-Setup.exe", "aaa=", 42}},
                      std::map<std::string, PackageEntry>{
                          {"x64", {"/pkg/app.zip?v=2", std::nullopt, std::nullopt}}},
                      "ignored.exe",
                      "ignored"};
    auto plan = engine::choose_plan(manifest, kBase, "x64");
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan,
              (InstallPlan{
                  "2.0.0",
                  PlanEntry{"https://cdn.example/x/T-Web-Setup.exe", "T-Web-Setup.exe", "aaa=", 42},
                  PlanEntry{std::string(kBase) + "pkg/app.zip?v=2", "app.zip", std::nullopt, 0}}));

    // With no file entries the installer comes from the top-level path, taking its digest and size
    // 0.
    Manifest top{"1", {}, std::nullopt, "Setup.exe", "top="};
    auto from_path = engine::choose_plan(top, kBase, "x64");
    ASSERT_TRUE(from_path);
    EXPECT_EQ(from_path->installer,
              (PlanEntry{std::string(kBase) + "Setup.exe", "Setup.exe", "top=", 0}));
}

TEST(MachineArch, NamesTheNativeMachine) {
    EXPECT_EQ(engine::machine_arch(), platform::native_arch());
}

} // namespace
