/*
 * Checks the embedded web assets and the packer that produces them. The embedded provider must
 * hold every file under ui/ byte for byte, stored as Brotli streams with a 22-bit window. It must
 * also list the script hashes and one empty page entry for /index.html. Providers built over
 * hand-made tables show how damaged streams, key lookup and hash ordering behave. The packer tests
 * cover SHA-256 source expressions, finding inline scripts, and packing a folder into entries
 * sorted by key, each test in its own temporary directory.
 */
#include "assets/asset_provider.hpp"
#include "assets/embedded.hpp"
#include "pack.hpp"
#include "ui_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using assets::AssetProvider;
using assets::Bytes;
using assets::FileEntry;
using assets::HashEntry;
using assets::HashKind;
using shell_test::ui_files;

// Collects the source strings and sorts them, so hash lists can be compared without regard to
// order.
std::vector<std::string> sorted_sources(const std::vector<HashEntry> &entries) {
    std::vector<std::string> sources;
    for (const HashEntry &entry : entries) {
        sources.emplace_back(entry.source);
    }
    std::sort(sources.begin(), sources.end());
    return sources;
}

TEST(EmbeddedFiles, HoldEveryFileOfTheWebFolderAsItsPlainBytes) {
    const AssetProvider provider = assets::embedded_asset_provider();
    const auto files = ui_files();
    ASSERT_FALSE(files.empty()) << "ui/ holds no files";

    std::vector<std::string> keys;
    for (const FileEntry &entry : provider.list()) {
        keys.emplace_back(entry.key);
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expected_keys;
    for (const auto &[key, bytes] : files) {
        expected_keys.push_back(key);
    }
    EXPECT_EQ(keys, expected_keys);

    for (const auto &[key, bytes] : files) {
        const auto plain = provider.get(key);
        ASSERT_TRUE(plain.has_value()) << key;
        EXPECT_EQ(plain->size(), bytes.size()) << key;
        EXPECT_TRUE(*plain == bytes) << key;
    }
}

TEST(EmbeddedFiles, AreStoredAsBrotliStreamsWithA22BitWindow) {
    for (const FileEntry &entry : assets::embedded_asset_provider().list()) {
        // The stream must not be empty, or the header byte read below would be out of range.
        ASSERT_FALSE(entry.packed.empty()) << entry.key;
        // The stream header's first four bits: 1, then 22 - 17 in three bits.
        EXPECT_EQ(entry.packed[0] & 0x0F, 0x0B) << entry.key;
    }
}

TEST(EmbeddedFiles, ListTheScriptHashesAndAnEmptyPageEntryForTheEntryPage) {
    const AssetProvider provider = assets::embedded_asset_provider();
    const auto hashes = provider.hashes_for_page("/index.html");
    for (const HashEntry &entry : hashes) {
        EXPECT_EQ(entry.kind, HashKind::script);
        // 53 characters: 8 for the opening quote and sha256-, 44 for the base64 of a 32-byte
        // digest, and 1 for the closing quote.
        EXPECT_EQ(entry.source.size(), 53u) << entry.source;
        EXPECT_TRUE(entry.source.starts_with("'sha256-") && entry.source.ends_with("='"))
            << entry.source;
    }
    // The script hashes must match the test's own hashes of the scripts in ui/.
    EXPECT_EQ(sorted_sources(hashes), shell_test::ui_script_sources());
    // A key without a page entry gives the script list alone.
    EXPECT_EQ(sorted_sources(provider.hashes_for_page("/nothing.html")),
              shell_test::ui_script_sources());

    // index.html has no inline scripts or styles, so its page entry is present but holds no
    // hashes.
    const auto pages = assets::embedded_tables().page_hashes;
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].key, "/index.html");
    EXPECT_TRUE(pages[0].entries.empty());
}

// Provider tables over streams made here, broken on purpose.
struct StreamCase {
    // damage rewrites a valid stream, and readable says whether get should still return the
    // original text.
    const char *name;
    Bytes (*damage)(Bytes);
    bool readable;
};

// Packs the text with the packer under test and marks the test failed if packing fails.
Bytes pack(std::string_view text) {
    auto packed = packer::brotli_pack(text);
    EXPECT_TRUE(packed.has_value());
    return *packed;
}

std::string sample_text() {
    // Builds 2000 lines whose numbers come from i × 7919 mod 1000, so i = 1 gives 919 and i = 2
    // gives 838. The result is a long, varied body whose stream spans many bytes.
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        text += "line " + std::to_string(i * 7919 % 1000) + " of the sample;\n";
    }
    return text;
}

// Lets gtest print a case by its name in failure messages.
void PrintTo(const StreamCase &c, std::ostream *out) {
    *out << c.name;
}

class DamagedStream : public testing::TestWithParam<StreamCase> {};

// A stream that does not decode completely and exactly must read as absent, never as partial text.
TEST_P(DamagedStream, CountsAsAbsent) {
    const std::string text = sample_text();
    const Bytes stream = GetParam().damage(pack(text));
    const FileEntry files[] = {{"/file.txt", stream}};
    // A provider over this one file, with no script hashes and no page entries.
    const AssetProvider provider({files, {}, {}});
    const auto plain = provider.get("/file.txt");
    ASSERT_EQ(plain.has_value(), GetParam().readable);
    if (plain) {
        EXPECT_EQ(std::string(plain->begin(), plain->end()), text);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DamagedStream,
                         testing::Values(StreamCase{"whole", [](Bytes b) { return b; }, true},
                                         StreamCase{"truncated_by_one_byte",
                                                    [](Bytes b) {
                                                        b.pop_back();
                                                        return b;
                                                    },
                                                    false},
                                         StreamCase{"truncated_to_half",
                                                    [](Bytes b) {
                                                        b.resize(b.size() / 2);
                                                        return b;
                                                    },
                                                    false},
                                         StreamCase{"empty", [](Bytes) { return Bytes{}; }, false},
                                         StreamCase{"corrupted_header",
                                                    [](Bytes b) {
                                                        b[0] =
                                                            0x11; // the reserved window size code
                                                        return b;
                                                    },
                                                    false},
                                         StreamCase{"bytes_after_the_stream",
                                                    [](Bytes b) {
                                                        // A single trailing zero byte is enough to reject a
                                                        // stream that otherwise decodes.
                                                        b.push_back(0);
                                                        return b;
                                                    },
                                                    false},
                                         StreamCase{"not_brotli",
                                                    [](Bytes b) {
                                                        std::fill(b.begin(), b.end(), 0xFF);
                                                        return b;
                                                    },
                                                    false}),
                         [](const testing::TestParamInfo<StreamCase> &info) {
                             return info.param.name;
                         });

TEST(AssetProvider, ComparesKeysByteForByte) {
    const Bytes stream = pack("body");
    const FileEntry files[] = {{"/app.js", stream}};
    const AssetProvider provider({files, {}, {}});
    EXPECT_TRUE(provider.get("/app.js").has_value());
    // Changed case, a missing leading slash, a trailing space, a prefix and the empty key each
    // miss.
    for (const char *key : {"/APP.JS", "app.js", "/app.js ", "/app", ""}) {
        EXPECT_FALSE(provider.get(key).has_value()) << key;
    }
}

TEST(AssetProvider, ListsThePackedBytesAndPageHashesAfterScripts) {
    const Bytes stream = pack("<p>page</p>");
    const FileEntry files[] = {{"/index.html", stream}};
    const HashEntry scripts[] = {{HashKind::script, "'sha256-a'"},
                                 {HashKind::script, "'sha256-b'"}};
    const HashEntry inline_entries[] = {{HashKind::style, "'sha256-c'"}};
    const assets::PageHashes pages[] = {{"/index.html", inline_entries}};
    // The tables hold one file, two script hashes, and a page entry with one style hash for
    // /index.html.
    const AssetProvider provider({files, scripts, pages});

    const auto listed = provider.list();
    ASSERT_EQ(listed.size(), 1u);
    // list hands back the packed stream itself, not the decoded text.
    EXPECT_TRUE(
        std::equal(listed[0].packed.begin(), listed[0].packed.end(), stream.begin(), stream.end()));

    const auto hashes = provider.hashes_for_page("/index.html");
    // Script hashes come first in table order, followed by the page's own entries.
    ASSERT_EQ(hashes.size(), 3u);
    EXPECT_EQ(hashes[0].source, "'sha256-a'");
    EXPECT_EQ(hashes[1].source, "'sha256-b'");
    EXPECT_EQ(hashes[2].source, "'sha256-c'");
    EXPECT_EQ(hashes[2].kind, HashKind::style);
}

TEST(Packer, HashesAsStandardBase64SourceExpressions) {
    // The source form quotes the standard base64 SHA-256 digest, keeping the + and / characters
    // and the = padding.
    EXPECT_EQ(packer::sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(packer::sha256_source("abc"),
              "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(Packer, FindsTheInlineScriptsOfAPage) {
    struct Case {
        const char *html;
        std::vector<std::string> scripts;
    };
    // The cases show that tag names match in any case and that a script with a src attribute is
    // skipped while data-src is not. They also show that <scripts> is not a script, that text is
    // kept verbatim with its newlines, and that scripts come in page order.
    const Case cases[] = {
        {"<script type=\"module\" src=\"app.js\"></script>", {}},
        {"<script>a()</script>", {"a()"}},
        {"<SCRIPT type=module>b()</SCRIPT>", {"b()"}},
        {"<script data-src=\"x\">c()</script><script src=x></script>", {"c()"}},
        {"<scripts>not a script</scripts>", {}},
        {"<script>\n d()\n</script><p>text</p><script>e()</script>", {"\n d()\n", "e()"}},
        {"<p>no scripts</p>", {}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(packer::inline_scripts(c.html), c.scripts) << c.html;
    }
}

class PackFolder : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in the buffer in place, giving each test a directory of its
        // own.
        std::string pattern = (std::filesystem::temp_directory_path() / "packer-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Removes the directory and every file written into it.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string &name, const std::string &text) {
        // Parent folders are made first, so names such as sub/page.html can be written.
        std::filesystem::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::filesystem::path dir_;
};

TEST_F(PackFolder, KeysEveryFileByItsPathAndHashesScriptsAndInlineScripts) {
    write("index.html", "<script>go()</script>");
    write("b.js", "b");
    write("a.js", "a");
    write("style.css", "p{}");
    write("sub/page.html", "<p></p>");
    write("empty.txt", "");

    const auto packed = packer::pack_folder(dir_);
    ASSERT_TRUE(packed.has_value()) << packed.error();
    std::vector<std::string> keys;
    for (const auto &file : packed->files) {
        keys.push_back(file.key);
        const bool script = file.key.ends_with(".js");
        // Only .js files get a script hash; the html, css and empty text files do not.
        EXPECT_EQ(file.script_hash.empty(), !script) << file.key;
    }
    // Keys are paths relative to the folder with a leading slash, in sorted order, so a.js comes
    // before b.js even though it was written after it.
    EXPECT_EQ(keys, (std::vector<std::string>{"/a.js", "/b.js", "/empty.txt", "/index.html",
                                              "/style.css", "/sub/page.html"}));
    // In sorted order files[0] is /a.js and files[3] is /index.html, whose inline script go()
    // gives its single inline hash.
    EXPECT_EQ(packed->files[0].script_hash, packer::sha256_source("a"));
    EXPECT_EQ(packed->files[3].inline_hashes,
              (std::vector<std::string>{packer::sha256_source("go()")}));
    // sub/page.html holds no scripts, so it has no inline hashes.
    EXPECT_TRUE(packed->files[5].inline_hashes.empty());

    // The empty file still packs to a stream that reads back as empty.
    const FileEntry files[] = {{"/empty.txt", packed->files[2].packed}};
    const auto plain = AssetProvider({files, {}, {}}).get("/empty.txt");
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->empty());
}

TEST_F(PackFolder, PacksAMissingFolderToNothing) {
    // A folder that does not exist is not an error; it packs to no files.
    const auto packed = packer::pack_folder(dir_ / "missing");
    ASSERT_TRUE(packed.has_value());
    EXPECT_TRUE(packed->files.empty());
    const std::string source = packer::emit_source(*packed);
    // emit_source still writes the tables function, so a build with no web folder still gets
    // embedded_tables.
    EXPECT_NE(source.find("EmbeddedTables embedded_tables()"), std::string::npos);
}

} // namespace
