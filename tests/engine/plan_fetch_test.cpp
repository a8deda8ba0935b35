// fetch_plan against real loopback servers standing in for the feed bases.
#include "engine/plan.hpp"
#include "engine/settings.hpp"
#include "support/scoped_env.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

namespace {

using testing_support::Reply;
using testing_support::ScopedEnv;
using testing_support::TestServer;

// The feed has a relative installer, a package path with a leading slash and a query, and only an
// x64 package; tests resolve both against whichever base served it.
const std::string kFeed = "version: 1.2.3\n"
                          "files:\n"
                          "  - url: Talvoran-Web-Setup.exe\n"
                          "    sha512: abc=\n"
                          "    size: 10\n"
                          "packages:\n"
                          "  x64:\n"
                          "    path: /pkg/app.zip?v=2\n"
                          "    size: 5\n";

// A feed padded with a comment to exactly `size` bytes.
std::string feed_of_size(std::size_t size) {
    // Appends a '#' comment line of 'x' padding and a newline. With L the length of kFeed plus
    // '#', size - L - 1 x's plus the newline bring the total to exactly size, so size must exceed
    // L.
    std::string feed = kFeed + "#";
    feed.append(size - feed.size() - 1, 'x');
    feed.push_back('\n');
    return feed;
}

// Two loopback servers whose base URLs end in "/a/" and "/b/", listed in that order for
// fetch_plan_from.
struct Bases {
    TestServer first, second;
    std::vector<std::string> list() { return {first.url("/a/"), second.url("/b/")}; }
};

TEST(FetchPlan, TheFirstBaseThatAnswersServesThePlan) {
    Bases bases;
    // Unsetting the updates variable makes fetch_plan_from use the list it is given.
    ScopedEnv updates("TALVORAN_UPDATES_URL", std::nullopt);
    bases.first.on("/a/latest.yml", Reply::status_code(404));
    bases.second.on("/b/latest.yml", Reply::text(kFeed));
    auto plan = engine::fetch_plan_from(bases.list());
    ASSERT_TRUE(plan) << plan.error().detail;
    EXPECT_EQ(plan->version, "1.2.3");
    EXPECT_EQ(plan->installer.url, bases.second.url("/b/Talvoran-Web-Setup.exe"));
    ASSERT_TRUE(plan->package);
    EXPECT_EQ(plan->package->url, bases.second.url("/b/pkg/app.zip?v=2"));
    EXPECT_EQ(plan->package->name, "app.zip");
    // The failing first base was asked exactly once before the second was tried.
    EXPECT_EQ(bases.first.count("/a/latest.yml"), 1u);
}

TEST(FetchPlan, WhenNoBaseAnswersTheLastErrorWins) {
    Bases bases;
    ScopedEnv updates("TALVORAN_UPDATES_URL", std::nullopt);
    bases.first.on("/a/latest.yml", Reply::status_code(503));
    bases.second.on("/b/latest.yml", Reply::status_code(404));
    auto both = engine::fetch_plan_from(bases.list());
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().code, "network");
    // Only the last base's failure is reported: the 404 from the second base, not the 503 from the
    // first.
    EXPECT_NE(both.error().detail.find("404"), std::string::npos) << both.error().detail;

    // The second base's body is over 10 MiB: its read failure is the error.
    bases.first.on("/a/latest.yml", Reply::status_code(404));
    // 10'485'761 is one byte over 10 × 1024 × 1024. That base's read failure replaces the first
    // base's 404, so the detail must not mention 404.
    bases.second.on("/b/latest.yml", Reply::text(feed_of_size(10'485'761)));
    auto too_long = engine::fetch_plan_from(bases.list());
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().code, "network");
    EXPECT_EQ(too_long.error().detail.find("404"), std::string::npos) << too_long.error().detail;
}

TEST(FetchPlan, AFeedOfExactlyTenMebibytesIsRead) {
    Bases bases;
    ScopedEnv updates("TALVORAN_UPDATES_URL", std::nullopt);
    // Exactly 10 × 1024 × 1024 bytes is accepted, and the second base is never asked.
    bases.first.on("/a/latest.yml", Reply::text(feed_of_size(10'485'760)));
    auto plan = engine::fetch_plan_from(bases.list());
    ASSERT_TRUE(plan) << plan.error().detail;
    EXPECT_EQ(bases.second.count("/b/latest.yml"), 0u);
}

// A feed that is fetched but fails to parse stops the search at once instead of trying the next
// base.
TEST(FetchPlan, ABadFeedIsAManifestErrorAndNoFurtherBaseIsTried) {
    Bases bases;
    ScopedEnv updates("TALVORAN_UPDATES_URL", std::nullopt);
    bases.first.on("/a/latest.yml", Reply::text("files: []\n"));
    bases.second.on("/b/latest.yml", Reply::text(kFeed));
    auto plan = engine::fetch_plan_from(bases.list());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), (engine::InstallError{"manifest", "missing field `version`"}));
    EXPECT_EQ(bases.second.count("/b/latest.yml"), 0u);

    // A valid feed with only a zip and no top-level path gets past parsing but fails the choice
    // step with the manifest error.
    bases.first.on("/a/latest.yml", Reply::text("version: 1\nfiles:\n  - url: a.zip\n"));
    auto none = engine::fetch_plan_from(bases.list());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), (engine::InstallError{"manifest", "no installer in latest.yml"}));
}

// Valid text in the updates variable replaces the list passed in. The final counts show the first
// base was asked only in the block whose variable was not valid text, and the second base was
// never asked.
TEST(FetchPlan, TheEnvironmentReplacesTheBuiltInBases) {
    Bases bases;
    bases.first.on("/a/latest.yml", Reply::text(kFeed));
    TestServer custom;
    custom.on("/sub/latest.yml", Reply::text(kFeed));
    {
        // No trailing "/": the text is taken as a folder all the same.
        ScopedEnv updates("TALVORAN_UPDATES_URL", custom.url("/sub"));
        auto plan = engine::fetch_plan_from(bases.list());
        ASSERT_TRUE(plan) << plan.error().detail;
        EXPECT_EQ(plan->installer.url, custom.url("/sub/Talvoran-Web-Setup.exe"));
    }
    {
        // Present but empty: the only base is "/", which no request can reach.
        ScopedEnv updates("TALVORAN_UPDATES_URL", "");
        auto plan = engine::fetch_plan_from(bases.list());
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().code, "network");
    }
    {
        // A value that is not valid text is ignored, so the list passed in is used.
        ScopedEnv updates("TALVORAN_UPDATES_URL", "\xFF not unicode");
        auto plan = engine::fetch_plan_from(bases.list());
        ASSERT_TRUE(plan) << plan.error().detail;
        EXPECT_EQ(plan->installer.url, bases.first.url("/a/Talvoran-Web-Setup.exe"));
    }
    EXPECT_EQ(bases.first.count("/a/latest.yml"), 1u);
    EXPECT_EQ(bases.second.count("/b/latest.yml"), 0u);
}

TEST(FeedBases, BuiltInOnesAreHttpsUpdateFolders) {
    ScopedEnv updates("TALVORAN_UPDATES_URL", std::nullopt);
    // The built-in constants go through the same feed_bases step, with the variable unset so it
    // cannot replace them.
    auto bases = engine::feed_bases(
        {engine::settings::kUpdateBaseUrls.begin(), engine::settings::kUpdateBaseUrls.end()});
    ASSERT_EQ(bases.size(), 2u);
    for (const auto &base : bases) {
        EXPECT_TRUE(base.starts_with("https://")) << base;
        EXPECT_TRUE(base.ends_with("/desktop/updates/")) << base;
    }
}

} // namespace
