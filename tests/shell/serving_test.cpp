/*
 * Checks how assets::serve maps a requested path to a stored file, which MIME type it gives, and
 * whether the content security policy goes with it, and how policy_with_hashes places hash sources
 * into a policy. The Rules fixture builds a provider from bodies packed with packer::brotli_pack,
 * plus one corrupted and one truncated stream, so the lookup order and the fallback to the entry
 * page can be traced case by case. ProgramPage runs the same serve over the program's embedded
 * assets and built context, and compares what it serves with the files under ui and their script
 * hashes.
 */
#include "assets/embedded.hpp"
#include "assets/serving.hpp"
#include "config/app_context.hpp"
#include "pack.hpp"
#include "ui_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

namespace {

using assets::AssetProvider;
using assets::Bytes;
using assets::FileEntry;
using assets::HashEntry;
using assets::HashKind;

// Five directives joined by "; ". The tests expect hash sources to be appended only to its
// script-src and style-src entries, with the other three left untouched.
constexpr std::string_view kPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src ipc: talvoran-ipc://localhost";

// Returns every piece between separators, empty ones included: split("a; b", "; ") gives {"a",
// "b"}, text without the separator gives one part, and an empty text gives one empty part.
std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == text.npos ? text.npos : end - start));
        if (end == text.npos) {
            return parts;
        }
        start = end + separator.size();
    }
}

Bytes pack(std::string_view text) {
    return *packer::brotli_pack(text);
}

std::string text_of(const Bytes &bytes) {
    return {bytes.begin(), bytes.end()};
}

// A provider over files made here: one of each candidate form, and two broken streams.
class Rules : public testing::Test {
  protected:
    // files_ is filled only after streams_ is complete, one entry per stream and in the same
    // order.
    Rules() {
        for (const auto &[key, body] : std::initializer_list<std::pair<const char *, const char *>>{
                 {"/index.html", "entry page"},
                 {"/app.js", "app script"},
                 {"/docs.html", "docs page"},
                 {"/guide/index.html", "guide page"},
                 {"/style.css", "styles"}}) {
            streams_.emplace_back(key, pack(body));
        }
        Bytes corrupted = pack("broken script");
        corrupted[0] = 0x11; // the reserved window size code
        streams_.emplace_back("/broken.js", corrupted);
        // The body is 4000 'x' plus "cut page", 4008 bytes before packing. Halving the packed
        // stream leaves one that ends early, so both "/cut.html" and "/cut" must fall back to the
        // entry page.
        Bytes truncated = pack(std::string(4000, 'x') + "cut page");
        truncated.resize(truncated.size() / 2);
        streams_.emplace_back("/cut.html", truncated);
        for (const auto &[key, stream] : streams_) {
            files_.push_back({key, stream});
        }
    }
    // Gives the provider the files and the single script hash, with the third part left empty.
    AssetProvider provider() const { return AssetProvider({files_, scripts_, {}}); }

    std::vector<std::pair<std::string, Bytes>> streams_;
    std::vector<FileEntry> files_;
    const HashEntry scripts_[1] = {{HashKind::script, "'sha256-abc='"}};
};

// The order is: the path as given, then the path plus ".html", then the path plus "/index.html",
// then the entry page. For example "/docs" finds "/docs.html" and "/guide" finds
// "/guide/index.html". A missing leading slash is treated as present. Matching is case-sensitive,
// so "/APP.JS" falls back. "/guide/" and "//app.js" match nothing and fall back as well.
TEST_F(Rules, TryThePathThenHtmlThenIndexThenTheEntryPage) {
    struct Case {
        const char *request;
        const char *key;
        const char *body;
    };
    const Case cases[] = {
        {"", "/index.html", "entry page"},
        {"/", "/index.html", "entry page"},
        {"index", "/index.html", "entry page"},
        {"/index", "/index.html", "entry page"},
        {"/index.html", "/index.html", "entry page"},
        {"/app.js", "/app.js", "app script"},
        {"app.js", "/app.js", "app script"},
        {"/APP.JS", "/index.html", "entry page"},
        {"/docs", "/docs.html", "docs page"},
        {"/guide", "/guide/index.html", "guide page"},
        {"/guide/", "/index.html", "entry page"},
        {"//app.js", "/index.html", "entry page"},
        {"/missing/file.js", "/index.html", "entry page"},
        // Broken streams count as absent and fall through.
        {"/broken.js", "/index.html", "entry page"},
        {"/cut.html", "/index.html", "entry page"},
        {"/cut", "/index.html", "entry page"},
    };
    const AssetProvider assets = provider();
    for (const Case &c : cases) {
        const auto served = assets::serve(assets, kPolicy, c.request);
        ASSERT_TRUE(served.has_value()) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(text_of(served->body), c.body) << c.request;
        // A policy goes with the answer exactly when the served key ends in ".html", and that
        // includes the entry page when it is served as a fallback.
        EXPECT_EQ(served->content_security_policy.has_value(), served->key.ends_with(".html"))
            << c.request;
    }
}

TEST_F(Rules, GiveContentTypesTheWebViewAccepts) {
    const AssetProvider assets = provider();
    EXPECT_EQ(assets::serve(assets, kPolicy, "/")->mime_type, "text/html");
    EXPECT_EQ(assets::serve(assets, kPolicy, "/app.js")->mime_type, "text/javascript");
    EXPECT_EQ(assets::serve(assets, kPolicy, "/style.css")->mime_type, "text/css");
}

// Dropping the last byte leaves an entry page that cannot be unpacked. With nothing to fall back
// on, serve gives no value for "/" or any other path, the same as for a provider with no files at
// all.
TEST(Serving, FailsWhenTheEntryPageItselfIsBroken) {
    Bytes broken = pack("entry page");
    broken.pop_back();
    const FileEntry files[] = {{"/index.html", broken}};
    const AssetProvider assets({files, {}, {}});
    EXPECT_FALSE(assets::serve(assets, kPolicy, "/").has_value());
    EXPECT_FALSE(assets::serve(assets, kPolicy, "/anything").has_value());
    EXPECT_FALSE(assets::serve(AssetProvider({}), kPolicy, "/").has_value());
}

TEST(Serving, AddsScriptEntriesToScriptSrcAndStyleEntriesToStyleSrc) {
    const HashEntry hashes[] = {{HashKind::script, "'sha256-s1='"},
                                {HashKind::style, "'sha256-t1='"},
                                {HashKind::script, "'sha256-s2='"}};
    // Each hash is appended to the directive of its kind, in the order given, so s1 stays before
    // s2 even though t1 sits between them in the list.
    EXPECT_EQ(assets::policy_with_hashes(kPolicy, hashes),
              "default-src 'self'; img-src 'self' data:; "
              "style-src 'self' 'unsafe-inline' 'sha256-t1='; "
              "script-src 'self' 'sha256-s1=' 'sha256-s2='; "
              "connect-src ipc: talvoran-ipc://localhost");
    EXPECT_EQ(assets::policy_with_hashes(kPolicy, {}), kPolicy);
    // A directive the policy lacks is added rather than lost.
    EXPECT_EQ(assets::policy_with_hashes("default-src 'self'", hashes),
              "default-src 'self'; script-src 'sha256-s1=' 'sha256-s2='; style-src 'sha256-t1='");
}

// The real page, served from the program's own context.
class ProgramPage : public testing::Test {
  protected:
    // context_ holds either the built context or its error text. Every test asserts it has a value
    // before serve dereferences it.
    ProgramPage() : context_(config::build_app_context(assets::embedded_asset_provider())) {}
    std::optional<assets::ServedFile> serve(std::string_view path) const {
        return assets::serve(*context_->assets, context_->content_security_policy, path);
    }
    std::expected<shell::AppContext, std::string> context_;
};

TEST_F(ProgramPage, ServesEveryWebFileWithThePolicyOnHtmlOnly) {
    ASSERT_TRUE(context_.has_value()) << context_.error();
    const auto files = shell_test::ui_files();
    ASSERT_FALSE(files.empty());
    // Every web file must come back under its own key with identical bytes.
    for (const auto &[key, bytes] : files) {
        const auto served = serve(key);
        ASSERT_TRUE(served.has_value()) << key;
        EXPECT_EQ(served->key, key);
        EXPECT_TRUE(served->body == bytes) << key;
        EXPECT_EQ(served->content_security_policy.has_value(), key.ends_with(".html")) << key;
    }
    // Each of these misses a file and must get the entry page, with its policy attached.
    for (const char *request : {"", "/", "index", "/APP.JS", "/no/such/file"}) {
        const auto served = serve(request);
        ASSERT_TRUE(served.has_value()) << request;
        EXPECT_EQ(served->key, "/index.html") << request;
        EXPECT_TRUE(served->content_security_policy.has_value()) << request;
    }
    const auto app = serve("/app.js");
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->key, "/app.js");
    EXPECT_FALSE(app->content_security_policy.has_value());
}

TEST_F(ProgramPage, CarriesThePolicyWithExactlyTheThreeScriptHashes) {
    ASSERT_TRUE(context_.has_value()) << context_.error();
    const auto page = serve("/");
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(page->content_security_policy.has_value());
    // The served policy must keep kPolicy's five directives in their order, and only the fourth,
    // script-src, may have gained sources.
    const auto directives = split(*page->content_security_policy, "; ");
    ASSERT_EQ(directives.size(), 5u) << *page->content_security_policy;
    EXPECT_EQ(directives[0], "default-src 'self'");
    EXPECT_EQ(directives[1], "img-src 'self' data:");
    EXPECT_EQ(directives[2], "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(directives[4], "connect-src ipc: talvoran-ipc://localhost");

    auto sources = split(directives[3], " ");
    ASSERT_GE(sources.size(), 2u);
    EXPECT_EQ(sources[0], "script-src");
    EXPECT_EQ(sources[1], "'self'");
    // The leading "script-src" and "'self'" are removed and the rest is sorted, so the order in
    // which hashes were appended is not checked. The equality then holds only if ui_script_sources
    // returns its entries sorted.
    sources.erase(sources.begin(), sources.begin() + 2);
    std::sort(sources.begin(), sources.end());
    const auto expected = shell_test::ui_script_sources();
    EXPECT_EQ(expected.size(), 3u) << "ui/ should hold app.js, i18n.js and content.js";
    EXPECT_EQ(sources, expected);
}

} // namespace
