/*
 * Tests read_manifest, which turns a YAML feed text into a Manifest or returns one error message.
 * A Manifest holds a text version, a list of file entries, an optional map of package entries, and
 * an optional path and sha512. Each Case pairs a text with either the expected record or the exact
 * message, and expect_reads checks one. PrintTo prints whole records when a comparison fails.
 * Messages name the field path, such as files[0].size, and usually a 1-based line and column. The
 * tables cover document rules, syntax errors, field typing and null forms, file entries, number
 * forms for size, anchors and aliases, and limits on flow nesting and alias expansion.
 */
#include "engine/manifest.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace engine {

// Readable failures: the whole record, optional fields marked absent.
void PrintTo(const Manifest &m, std::ostream *os) {
    // Prints "absent" for an empty optional, a quoted text for strings and to_string for numbers.
    // The if constexpr picks the branch by field type, so one lambda serves both sha512 and size.
    auto opt = [](const auto &value) {
        if (!value)
            return std::string("absent");
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::string>)
            return "\"" + *value + "\"";
        else
            return std::to_string(*value);
    };
    *os << "{version \"" << m.version << "\", files [";
    for (const auto &f : m.files)
        *os << "{url \"" << f.url << "\" sha512 " << opt(f.sha512) << " size " << opt(f.size)
            << "}";
    *os << "], packages ";
    if (m.packages) {
        *os << "{";
        for (const auto &[key, p] : *m.packages)
            *os << "\"" << key << "\": {path \"" << p.path << "\" sha512 " << opt(p.sha512)
                << " size " << opt(p.size) << "}";
        *os << "}";
    } else {
        *os << "absent";
    }
    *os << ", path " << opt(m.path) << ", sha512 " << opt(m.sha512) << "}";
}

} // namespace engine

namespace {

using engine::FileEntry;
using engine::Manifest;
using engine::PackageEntry;
using engine::read_manifest;
using Packages = std::map<std::string, PackageEntry>;

// expected holds either the record a successful read must equal or the exact text of the error.
struct Case {
    const char *name;
    std::string yaml;
    std::variant<Manifest, std::string> expected;
};

// The messages streamed after each assertion are built only when it fails. So *result is printed
// only when a value came back where an error was expected.
void expect_reads(const Case &c) {
    SCOPED_TRACE(c.name);
    const auto result = read_manifest(c.yaml);
    if (const auto *manifest = std::get_if<Manifest>(&c.expected)) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, *manifest);
    } else {
        ASSERT_FALSE(result.has_value()) << testing::PrintToString(*result);
        EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
    }
}

// Builds a Manifest with only the version set and every other field at its default.
Manifest version(std::string v) {
    Manifest m;
    m.version = std::move(v);
    return m;
}

FileEntry file(std::string url, std::optional<std::string> sha512 = std::nullopt,
               std::optional<std::uint64_t> size = std::nullopt) {
    return FileEntry{std::move(url), std::move(sha512), size};
}

PackageEntry package(std::string path, std::optional<std::string> sha512 = std::nullopt,
                     std::optional<std::uint64_t> size = std::nullopt) {
    return PackageEntry{std::move(path), std::move(sha512), size};
}

// Builds a Manifest with version "1" and the given files, the shape most file and size cases
// expect.
Manifest with_files(std::vector<FileEntry> files) {
    Manifest m = version("1");
    m.files = std::move(files);
    return m;
}

const std::string kMoreDocuments =
    "deserializing from YAML containing more than one document is not supported";

TEST(ReadManifest, DocumentLevel) {
    const Case cases[] = {
        {"empty text", "", "missing field `version`"},
        {"only files, at the very start", "files: []\n", "missing field `version`"},
        {"mapping further down", "\n\nfiles: []\n", "missing field `version` at line 3 column 1"},
        {"only a comment", "# feed\n", "missing field `version` at line 2 column 1"},
        {"only blank lines", "  \n\n", "missing field `version` at line 3 column 1"},
        {"lone document start", "---\n", "missing field `version` at line 2 column 1"},
        {"tagged empty document", "--- !!str\n", "missing field `version` at line 1 column 5"},
        {"top-level word", "hello\n", "invalid type: string \"hello\", expected struct Manifest"},
        {"top-level null", "~\n", "invalid type: unit value, expected struct Manifest"},
        {"top-level integer", "42\n", "invalid type: integer 42, expected struct Manifest"},
        {"top-level sequence", "- version: 1\n",
         "invalid type: sequence, expected struct Manifest"},
        {"top-level tagged mapping", "--- !!map\nversion: 1\n", version("1")},
        {"UTF-8 byte order mark", "\xEF\xBB\xBFversion: 1\n", version("1")},
        {"YAML 1.1 directive", "%YAML 1.1\n---\nversion: 1\n", version("1")},
        {"YAML 1.2 directive", "%YAML 1.2\n---\nversion: 1\n", version("1")},
        {"YAML 1.3 directive", "%YAML 1.3\n---\nversion: 1\n", "found incompatible YAML document"},
        {"second document", "version: 1\n---\nversion: 2\n", kMoreDocuments},
        {"empty second document", "version: 1\n---\n", kMoreDocuments},
        {"node after document end", "version: 1\n...\nfoo: bar\n", kMoreDocuments},
        {"text after a flow mapping", "{version: 1} x\n", kMoreDocuments},
        {"document end, comments, document end", "version: 1\n...\n# done\n...\n", version("1")},
        {"trailing comment", "version: 1\n# done\n", version("1")},
        {"first document refused before the second is looked at", "version: [1]\n---\nversion: 2\n",
         "version: invalid type: sequence, expected a string at line 1 column 10"},
        {"empty first document before a second", "---\n---\nversion: 2\n",
         "missing field `version` at line 2 column 1"},
    };
    for (const auto &c : cases)
        expect_reads(c);
}

TEST(ReadManifest, SyntaxProblems) {
    // Scanner and parser messages give the problem's position and, for unclosed constructs, where
    // they began. Columns count characters, not bytes: in "x: é" followed by DEL, the two-byte é
    // is column 4 and the DEL column 5. A syntax error inside a value that is otherwise skipped
    // still fails the read.
    const Case cases[] = {
        {"mapping value in a plain scalar", "a: b: c\n",
         "mapping values are not allowed in this context at line 1 column 5"},
        {"unclosed flow sequence", "version: 1\nfiles: [{url: a}\n",
         "did not find expected ',' or ']' at line 3 column 1, while parsing a flow sequence at "
         "line 2 column 8"},
        {"unclosed quote after a complete node", "{version: 1} 'x",
         "found unexpected end of stream at line 1 column 16, while scanning a quoted scalar at "
         "line 1 column 14"},
        {"control character", "version: 1\x01\n",
         "control characters are not allowed (#x01) at line 1 column 11"},
        {"control character on a later line", "version: 1\nx: \xc3\xa9\x7f\n",
         "control characters are not allowed (#x7F) at line 2 column 5"},
        {"invalid UTF-8", "version: 1\nx: \xff\n",
         "invalid leading UTF-8 octet (#xFF) at line 2 column 4"},
        // The records are read in document order: a problem before the broken
        // part wins.
        {"record problem before a syntax problem", "version: [1]\nfoo: : bad: :\n",
         "version: invalid type: sequence, expected a string at line 1 column 10"},
        {"syntax problem inside a skipped value", "version: 1\nnotes: [a, {b: c]\n",
         "did not find expected ',' or '}' at line 2 column 17, while parsing a flow mapping at "
         "line 2 column 12"},
    };
    for (const auto &c : cases)
        expect_reads(c);
}

TEST(ReadManifest, ManifestFields) {
    // A complete record whose text also has an unknown key, published, which the reader ignores.
    Manifest full = version("1.4.2");
    full.files = {file("Talvoran-Setup-1.4.2.exe", "q83vEjRWeJA=", 84213312),
                  file("https://cdn.example/other.zip")};
    full.packages = Packages{{"x64", package("talvoran-1.4.2-x64.pkg", "AAAA", 70000000)},
                             {"arm64", package("talvoran-1.4.2-arm64.pkg")}};
    full.path = "Talvoran-Setup-1.4.2.exe";
    full.sha512 = "q83vEjRWeJA=";
    Manifest empty_map = version("1");
    empty_map.packages = Packages{};
    Manifest empty_texts = version("1");
    empty_texts.path = "";
    empty_texts.sha512 = "";
    Manifest null_word_texts = version("1");
    null_word_texts.path = "null";
    null_word_texts.sha512 = "~";
    Manifest later_x64 = version("1");
    later_x64.packages = Packages{{"x64", package("second")}};

    // The version is always read as text: 1.0, true and ~ keep their spelling, and an empty or
    // !!null value gives "". Top-level keys are case-sensitive and must be unique. A duplicate is
    // reported before its second value is read, while unknown keys and merge keys may repeat and
    // are ignored. path and sha512 are absent for plain null forms; quoted or otherwise tagged
    // null words are text, and a !!null tag needs a null word. Inside packages a repeated key is
    // not an error, and the later entry wins.
    const Case cases[] = {
        {"a typical feed",
         "version: 1.4.2\n"
         "files:\n"
         "  - url: Talvoran-Setup-1.4.2.exe\n"
         "    sha512: q83vEjRWeJA=\n"
         "    size: 84213312\n"
         "  - url: https://cdn.example/other.zip\n"
         "packages:\n"
         "  x64:\n"
         "    path: talvoran-1.4.2-x64.pkg\n"
         "    sha512: AAAA\n"
         "    size: 70000000\n"
         "  arm64: {path: talvoran-1.4.2-arm64.pkg}\n"
         "path: Talvoran-Setup-1.4.2.exe\n"
         "sha512: q83vEjRWeJA=\n"
         "published: '2024-05-01T10:00:00.000Z'\n",
         full},
        {"keys in any order",
         "sha512: q83vEjRWeJA=\n"
         "path: Talvoran-Setup-1.4.2.exe\n"
         "packages: {arm64: {path: talvoran-1.4.2-arm64.pkg}, x64: {size: 70000000, sha512: "
         "AAAA, path: talvoran-1.4.2-x64.pkg}}\n"
         "files: [{size: 84213312, url: Talvoran-Setup-1.4.2.exe, sha512: q83vEjRWeJA=}, {url: "
         "'https://cdn.example/other.zip'}]\n"
         "version: 1.4.2\n",
         full},
        {"version 1.0 stays text", "version: 1.0\n", version("1.0")},
        {"version true stays text", "version: true\n", version("true")},
        {"version with nothing after it", "version:\n", version("")},
        {"version ~ stays text", "version: ~\n", version("~")},
        {"version tagged null stays text", "version: !!null\n", version("")},
        {"version tagged int keeps any text", "version: !!int abc\n", version("abc")},
        {"version as a quoted key", "'version': \"2.0\"\n", version("2.0")},
        {"version as a literal block", "version: |\n  1.2\n", version("1.2\n")},
        {"version with escapes", "version: \"1\\x41\\L\"\n", version("1A\xE2\x80\xA8")},
        {"version twice", "version: 1\nversion: 2\n", "duplicate field `version`"},
        {"duplicate positioned at the mapping", "\nversion: 1\nversion: 2\n",
         "duplicate field `version` at line 2 column 1"},
        {"duplicate second value is not read", "version: 1\nversion: [\n",
         "duplicate field `version`"},
        {"Version is another key", "version: 1\nVersion: 2\n", version("1")},
        {"version as a sequence", "version: [1]\n",
         "version: invalid type: sequence, expected a string at line 1 column 10"},
        {"version as a mapping", "version: {a: 1}\n",
         "version: invalid type: map, expected a string at line 1 column 10"},
        {"unknown keys repeat", "version: 1\nx: 1\nx: [2]\nx: {a: b}\n", version("1")},
        {"merge key merges nothing", "base: &b {version: 9}\n<<: *b\n", "missing field `version`"},
        {"merge keys repeat", "version: 1\n<<: {a: 1}\n<<: {b: 2}\n", version("1")},
        {"sequence as a key", "version: 1\n? [a]\n: x\n",
         "invalid type: sequence, expected field identifier at line 2 column 3"},
        {"mapping as a key", "{a: 1}: x\nversion: 1\n",
         "invalid type: map, expected field identifier"},
        {"path and sha512 absent for null forms", "version: 1\npath: ~\nsha512:\n", version("1")},
        {"path and sha512 quoted empty", "version: 1\npath: ''\nsha512: \"\"\n", empty_texts},
        {"null words quoted are text", "version: 1\npath: 'null'\nsha512: \"~\"\n",
         null_word_texts},
        {"null words with other tags are text", "version: 1\npath: !!str null\nsha512: ! ~\n",
         null_word_texts},
        {"tagged null words are absent", "version: 1\npath: !!null NULL\nsha512: !!null ~\n",
         version("1")},
        {"tagged null must be a null word", "version: 1\nsha512: !!null abc\n",
         "sha512: invalid value: string \"abc\", expected null at line 2 column 9"},
        {"tagged null empty is no null word", "version: 1\npath: !!null\n",
         "path: invalid value: string \"\", expected null at line 2 column 7"},
        {"sha512 twice, first a null word", "version: 1\nsha512: ~\nsha512: abc\n",
         "duplicate field `sha512`"},
        {"sha512 as a sequence", "version: 1\nsha512: [a]\n",
         "sha512: invalid type: sequence, expected a string at line 2 column 9"},
        {"packages empty flow mapping", "version: 1\npackages: {}\n", empty_map},
        {"packages with nothing after it", "version: 1\npackages:\n", version("1")},
        {"packages null", "version: 1\npackages: null\n", version("1")},
        {"packages tagged null must be a null word", "version: 1\npackages: !!null x\n",
         "packages: invalid value: string \"x\", expected null at line 2 column 11"},
        {"packages as a sequence", "version: 1\npackages: [a]\n",
         "packages: invalid type: sequence, expected a map at line 2 column 11"},
        // Many events and few scalar bytes: a container's own text is empty.
        {"packages as a nested sequence", "version: 1\npackages: [[[[[[[[[[]]]]]]]]]]\n",
         "packages: invalid type: sequence, expected a map at line 2 column 11"},
        {"sha512 as a nested mapping", "version: 1\nsha512: {a: {b: {c: {d: {e: {}}}}}}\n",
         "sha512: invalid type: map, expected a string at line 2 column 9"},
        {"packages as a word", "version: 1\npackages: x64\n",
         "packages: invalid type: string \"x64\", expected a map at line 2 column 11"},
        {"packages key repeats: the later wins",
         "version: 1\npackages:\n  x64: {path: first}\n  x64: {path: second}\n", later_x64},
        {"packages key as a sequence", "version: 1\npackages: {[a]: {path: p}}\n",
         "packages: invalid type: sequence, expected a string at line 2 column 12"},
        {"package with nothing after its key", "version: 1\npackages:\n  x64:\n",
         "packages.x64: missing field `path` at line 3 column 7"},
        {"package without path", "version: 1\npackages:\n  x64:\n    sha512: a\n",
         "packages.x64: missing field `path` at line 4 column 5"},
        {"package null", "version: 1\npackages: {x64: ~}\n",
         "packages.x64: invalid type: unit value, expected struct PackageEntry at line 2 column "
         "17"},
        {"package path as a sequence", "version: 1\npackages: {x64: {path: [p]}}\n",
         "packages.x64.path: invalid type: sequence, expected a string at line 2 column 24"},
        {"package path twice", "version: 1\npackages: {x64: {path: a, path: b}}\n",
         "packages.x64: duplicate field `path` at line 2 column 17"},
        {"package size word", "version: 1\npackages: {x64: {path: a, size: big}}\n",
         "packages.x64.size: invalid type: string \"big\", expected u64 at line 2 column 33"},
        {"package key with a dot", "version: 1\npackages: {a.b: {size: 1}}\n",
         "packages.a.b: missing field `path` at line 2 column 17"},
    };
    for (const auto &c : cases)
        expect_reads(c);
}

TEST(ReadManifest, Files) {

    // files must be a sequence: no value at all means no files, but a ~ or null value is refused.
    // Elements must be mappings with exactly one url, are kept in document order and ignore
    // unknown keys. A size written as a block scalar is accepted only when tagged !!int and
    // stripped of its line break.
    const Case cases[] = {
        {"files with nothing after it", "version: 1\nfiles:\n", version("1")},
        {"files empty flow sequence", "version: 1\nfiles: []\n", version("1")},
        {"files in document order", "version: 1\nfiles: [{url: c}, {url: a}, {url: b}]\n",
         with_files({file("c"), file("a"), file("b")})},
        {"files ~", "version: 1\nfiles: ~\n",
         "files: invalid type: unit value, expected a sequence at line 2 column 8"},
        {"files null", "version: 1\nfiles: null\n",
         "files: invalid type: unit value, expected a sequence at line 2 column 8"},
        {"files quoted empty", "version: 1\nfiles: ''\n",
         "files: invalid type: string \"\", expected a sequence at line 2 column 8"},
        {"files as a mapping", "version: 1\nfiles: {url: a}\n",
         "files: invalid type: map, expected a sequence at line 2 column 8"},
        {"files tagged bool", "version: 1\nfiles: !!bool x\n",
         "files: invalid value: string \"x\", expected a boolean at line 2 column 8"},
        {"files twice", "version: 1\nfiles: []\nfiles: []\n", "duplicate field `files`"},
        {"element without url in block style", "version: 1\nfiles:\n  - sha512: abc\n",
         "files[0]: missing field `url` at line 3 column 5"},
        {"element without url in flow style", "version: 1\nfiles: [{url: a}, {sha512: x}]\n",
         "files[1]: missing field `url` at line 2 column 19"},
        {"empty list item", "version: 1\nfiles:\n  -\n",
         "files[0]: missing field `url` at line 3 column 4"},
        {"element ~", "version: 1\nfiles: [~]\n",
         "files[0]: invalid type: unit value, expected struct FileEntry at line 2 column 9"},
        {"element a word", "version: 1\nfiles: [a.exe]\n",
         "files[0]: invalid type: string \"a.exe\", expected struct FileEntry at line 2 column 9"},
        {"element a sequence", "version: 1\nfiles: [[a]]\n",
         "files[0]: invalid type: sequence, expected struct FileEntry at line 2 column 9"},
        {"url twice", "version: 1\nfiles:\n- url: a\n  url: b\n",
         "files[0]: duplicate field `url` at line 3 column 3"},
        {"url as a mapping", "version: 1\nfiles: [{url: {a: b}}]\n",
         "files[0].url: invalid type: map, expected a string at line 2 column 15"},
        {"field identifier in an element", "version: 1\nfiles: [{[k]: v}]\n",
         "files[0]: invalid type: sequence, expected field identifier at line 2 column 10"},
        {"sha512 present empty, size", "version: 1\nfiles: [{url: a, sha512: '', size: 7}]\n",
         with_files({file("a", "", 7)})},
        {"null forms leave fields absent",
         "version: 1\nfiles:\n- url: a\n  sha512: NULL\n  size: Null\n- {url: b, sha512: , size: "
         "}\n",
         with_files({file("a"), file("b")})},
        {"unknown keys in an element", "version: 1\nfiles: [{url: a, chunkSize: 5, x: [1]}]\n",
         with_files({file("a")})},
        {"size in a tagged literal block",
         "version: 1\nfiles:\n- url: a\n  size: !!int |-\n    7\n",
         with_files({file("a", std::nullopt, 7)})},
        {"size in a tagged literal block keeping its line break",
         "version: 1\nfiles:\n- url: a\n  size: !!int |\n    7\n",
         "files[0].size: invalid value: string \"7\\n\", expected an integer at line 4 column 9"},
        {"size in an untagged literal block", "version: 1\nfiles:\n- url: a\n  size: |-\n    7\n",
         "files[0].size: invalid type: string \"7\", expected u64 at line 4 column 9"},
        {"size in a tagged folded block", "version: 1\nfiles:\n- url: a\n  size: !!int >-\n    7\n",
         "files[0].size: invalid type: integer 7, expected u64 at line 4 column 9"},
        {"size tagged null, empty", "version: 1\nfiles:\n- url: a\n  size: !!null\n",
         "files[0].size: invalid value: string \"\", expected null at line 4 column 9"},
        {"size twice", "version: 1\nfiles:\n- url: a\n  size: 1\n  size: 1\n",
         "files[0]: duplicate field `size` at line 3 column 3"},
    };
    for (const auto &c : cases)
        expect_reads(c);
}

TEST(ReadManifest, SizeTexts) {
    struct SizeCase {
        const char *text;
        std::variant<std::optional<std::uint64_t>, std::string> expected;
    };
    // size accepts decimal, 0x, 0o and 0b forms with an optional plus, from 0 up to
    // 18446744073709551615. Null forms leave it absent, and tags other than !!null, !!int, !!bool
    // and !!float do not change how a plain value is read. Leading zeros, a minus, fractions,
    // quoting, an upper-case 0X and underscores are refused. Past the u64 range, a decimal is
    // refused as a float and a hex value as a string. A tag from the four named must match its
    // text.
    const SizeCase cases[] = {
        {"0x1F", 31u},
        {"0xff", 255u},
        {"0o17", 15u},
        {"0b101", 5u},
        {"+7", 7u},
        {"+0x10", 16u},
        {"0", 0u},
        {"+0", 0u},
        {"18446744073709551615", 18446744073709551615u},
        {"0xFFFFFFFFFFFFFFFF", 18446744073709551615u},
        {"~", std::nullopt},
        {"null", std::nullopt},
        {"Null", std::nullopt},
        {"NULL", std::nullopt},
        {"", std::nullopt},
        {"!!null ~", std::nullopt},
        // A plain scalar is read whatever its tag.
        {"!!int 5", 5u},
        {"!!str 5", 5u},
        {"!!bool 5", 5u},
        {"! 5", 5u},
        {"007", "invalid type: string \"007\", expected u64"},
        {"-0", "invalid type: integer -0, expected u64"},
        {"-5", "invalid type: integer -5, expected u64"},
        {"-0x10", "invalid type: integer -16, expected u64"},
        {"1.5", "invalid type: float 1.5, expected u64"},
        {"1e3", "invalid type: float 1e3, expected u64"},
        {".inf", "invalid type: float .inf, expected u64"},
        {"18446744073709551616", "invalid type: float 18446744073709551616, expected u64"},
        {"0x10000000000000000", "invalid type: string \"0x10000000000000000\", expected u64"},
        {"'5'", "invalid type: string \"5\", expected u64"},
        {"\"5\"", "invalid type: string \"5\", expected u64"},
        {"!!int '5'", "invalid type: integer 5, expected u64"},
        {"big", "invalid type: string \"big\", expected u64"},
        {"true", "invalid type: boolean true, expected u64"},
        {"nULL", "invalid type: string \"nULL\", expected u64"},
        {"0x", "invalid type: string \"0x\", expected u64"},
        {"0X1F", "invalid type: string \"0X1F\", expected u64"},
        {"0x-1", "invalid type: string \"0x-1\", expected u64"},
        {"+-5", "invalid type: string \"+-5\", expected u64"},
        {"++5", "invalid type: string \"++5\", expected u64"},
        {"1_000", "invalid type: string \"1_000\", expected u64"},
        {"0b102", "invalid type: string \"0b102\", expected u64"},
        {"[1]", "invalid type: sequence, expected u64"},
        {"{a: 1}", "invalid type: map, expected u64"},
        {"!!null x", "invalid value: string \"x\", expected null"},
        {"!!null ''", "invalid value: string \"\", expected null"},
        {"!!int abc", "invalid value: string \"abc\", expected an integer"},
        {"!!bool yes", "invalid value: string \"yes\", expected a boolean"},
        {"!!float abc", "invalid value: string \"abc\", expected a float"},
        {"!!float 1.5", "invalid type: float 1.5, expected u64"},
    };
    for (const auto &c : cases) {
        const std::string yaml =
            std::string("version: 1\nfiles: [{url: a, size: ") + c.text + "}]\n";
        // The empty text is a placeholder. One of the two branches below always replaces it with
        // the real expectation.
        Case full{c.text, yaml, ""};
        if (const auto *size = std::get_if<std::optional<std::uint64_t>>(&c.expected)) {
            full.expected = with_files({file("a", std::nullopt, *size)});
        } else {
            // The value stands at line 2, column 24.
            full.expected =
                "files[0].size: " + std::get<std::string>(c.expected) + " at line 2 column 24";
        }
        expect_reads(full);
    }
}

TEST(ReadManifest, AnchorsAndAliases) {
    const Manifest twice =
        with_files({file("a.exe", std::nullopt, 5), file("a.exe", std::nullopt, 5)});
    const Manifest first = with_files({file("one")});
    Manifest through_aliases = version("2.0");
    through_aliases.packages = Packages{{"x64", package("p")}, {"arm64", package("p")}};

    const Case cases[] = {
        {"one anchored mapping used twice",
         "version: 1\nx-common: &f {url: a.exe, size: 5}\nfiles: [*f, *f]\n", twice},
        {"the latest definition before the alias",
         "a: &x {url: one}\nb: &x {url: two}\nversion: 1\nfiles: [*x]\n",
         with_files({file("two")})},
        {"a later definition does not count",
         "a: &x {url: one}\nversion: 1\nfiles: [*x]\nb: &x {url: two}\n", first},
        {"anchor deep inside a skipped value",
         "notes:\n  deep: [[&u {url: nested}]]\nversion: 1\nfiles: [*u]\n",
         with_files({file("nested")})},
        {"alias for texts, keys and a whole list",
         "v: &v 2.0\nk: &k packages\ne: &e {path: p}\nversion: *v\n*k : {x64: *e, arm64: *e}\n",
         through_aliases},
        {"alias for files", "l: &l [{url: one}]\nversion: 1\nfiles: *l\n", first},
        {"alias keeps the path of its place, the position of its node",
         "x: &e {url: a, size: big}\nversion: 1\nfiles: [*e]\n",
         "files[0].size: invalid type: string \"big\", expected u64 at line 1 column 22"},
        {"alias to a mapping as a key", "m: &m {a: 1}\n*m : 1\n",
         "invalid type: map, expected field identifier at line 1 column 4"},
        {"alias to the top-level mapping", "&top\nversion: 1\nfiles: [*top]\n",
         "files[0]: missing field `url`"},
        {"alias to an empty scalar as an element", "e: &e\nversion: 1\nfiles: [*e]\n",
         "files[0]: missing field `url` at line 1 column 4"},
        {"unknown anchor", "version: 1\nfiles: [*nope]\n", "unknown anchor at line 2 column 9"},
        {"unknown anchor inside a skipped value", "version: 1\nextra: [a, *nope]\n",
         "unknown anchor at line 2 column 12"},
        {"anchor defined after its alias", "files: [*a]\nx: &a {url: u}\nversion: 1\n",
         "unknown anchor at line 1 column 9"},
        {"a record problem before the unknown anchor", "version: [1]\nfiles: [*nope]\n",
         "version: invalid type: sequence, expected a string at line 1 column 10"},
        {"alias of a node that contains it", "version: 1\nfiles: &l [*l]\n",
         "files[0]: invalid type: sequence, expected struct FileEntry at line 2 column 8"},
    };
    for (const auto &c : cases)
        expect_reads(c);
}

// Skipped values are walked without recursion, so depth is no risk to the
// reader itself.
TEST(ReadManifest, SkipsDeeplyNestedValues) {
    // 200000 levels of block sequences inside a skipped value; reading them must not recurse per
    // level.
    constexpr std::size_t kBlockDepth = 200000;
    std::string block = "version: 1\nnotes:\n";
    for (std::size_t i = 0; i < kBlockDepth; ++i)
        block += "- ";
    block += "x\nfiles: [{url: a}]\n";
    const auto read = read_manifest(block);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->files.size(), 1u);

    constexpr std::size_t kFlowDepth = 300;
    std::string flow = "version: 1\nnotes: ";
    for (std::size_t i = 0; i < kFlowDepth; ++i)
        flow += "[{a: ";
    flow += "b";
    for (std::size_t i = 0; i < kFlowDepth; ++i)
        flow += "}]";
    EXPECT_TRUE(read_manifest(flow).has_value());

    // 300 flow sequences that are never closed must fail with a parser error, not run away.
    const auto unclosed = read_manifest("version: 1\nnotes: " + std::string(kFlowDepth, '['));
    ASSERT_FALSE(unclosed.has_value());
    EXPECT_EQ(unclosed.error(), "did not find expected node content at line 3 column 1, while "
                                "parsing a flow node at line 3 column 1");
}

std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    // Reserving the final length first means the string grows only once, even for parts repeated
    // hundreds of thousands of times.
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += part;
    return out;
}

// A skipped value nested in flow style `depth` times around `inner`.
std::string flow_nested(std::size_t depth, std::string_view open, std::string_view inner,
                        std::string_view close) {
    return "version: 1\nnotes: " + repeat(open, depth) + std::string(inner) + repeat(close, depth) +
           "\n";
}

// A feed of the largest size the reader is given: `depth` levels, the last
// opened by `inner` and filled with `item`.
std::string flow_filled(std::string_view open, std::size_t depth, std::string_view inner,
                        std::string_view item, std::string_view close) {
    // Ten MiB, the largest text the reader is given. The item count is rounded down, so the whole
    // text never exceeds this size.
    constexpr std::size_t kLargestFeed = 10 * 1024 * 1024;
    // depth-1 copies of open, followed by inner, make depth levels in total, which tail closes
    // with depth copies of close.
    const std::string head = "version: 1\nnotes: " + repeat(open, depth - 1) + std::string(inner);
    const std::string tail = repeat(close, depth) + "\n";
    return head + repeat(item, (kLargestFeed - head.size() - tail.size()) / item.size()) + tail;
}

// The parser's time grows with its tokens times the flow levels open at each;
// nesting it reads quickly is accepted, also in the largest feeds, and far
// past that the text is refused instead of stalling the reader.
TEST(ReadManifest, RefusesOnlyFlowNestingThatWouldStallTheParser) {
    const struct {
        const char *name;
        std::string text;
        bool refused;
    } cases[] = {
        {"1,040 levels in a 2 KB feed", flow_nested(1040, "[", "x", "]"), false},
        {"5,000 levels", flow_nested(5000, "[", "x", "]"), false},
        {"2,500 levels of mappings in sequences", flow_nested(2500, "[{a: ", "b", "}]"), false},
        {"10,000 items 1,000 levels deep", flow_nested(1000, "[", repeat("a, ", 10000), "]"),
         false},
        {"10 MiB at 7 levels", flow_filled("[", 7, "[", "1,", "]"), false},
        {"10 MiB at 16 levels of mappings", flow_filled("{k: ", 16, "{", "ab: cd, ", "}"), false},
        {"10 MiB at 32 levels", flow_filled("[", 32, "[", "1,", "]"), false},
        // The most tokens a byte that flow style allows.
        {"10 MiB of keys at 64 levels", flow_filled("[", 64, "[", "[]:,", "]"), false},
        {"200,000 levels", flow_nested(200000, "[", "x", "]"), true},
        {"200,000 items 1,000 levels deep", flow_nested(1000, "[", repeat("a, ", 200000), "]"),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_manifest(c.text);
        if (!c.refused) {
            EXPECT_EQ(read.value_or(Manifest{}).version, "1") << (read ? "" : read.error());
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(
            read.error().starts_with("flow collections nested too deeply at line 2 column "))
            << read.error();
    }
}

// Aliases may not turn a small text into an enormous walk or record.
TEST(ReadManifest, AliasesCannotMultiplyTheDocument) {
    // wide anchors one mapping with 20001 keys and aliases it 100000 times. long_text aliases a
    // 1,048,576-byte text 20000 times, close to 21 GB if every alias were copied out.
    std::string wide = "e: &e {url: u";
    for (int i = 0; i < 20000; ++i)
        wide += ", k" + std::to_string(i) + ": v";
    wide += "}\nversion: 1\nfiles: [";
    for (int i = 0; i < 100000; ++i)
        wide += "*e,";
    wide += "]\n";

    std::string long_text = "s: &s '" + std::string(1 << 20, 'x') + "'\nversion: 1\nfiles:\n";
    for (int i = 0; i < 20000; ++i)
        long_text += "- url: *s\n";

    for (const std::string *text : {&wide, &long_text}) {
        const auto read = read_manifest(*text);
        ASSERT_FALSE(read.has_value());
        // Both texts are refused at some element of files, with the message about aliases
        // repeating too much of the document.
        EXPECT_TRUE(read.error().starts_with("files[")) << read.error();
        EXPECT_NE(read.error().find(": aliases repeat too much of the document at line "),
                  std::string::npos)
            << read.error();
    }
}

} // namespace
