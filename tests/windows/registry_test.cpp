// Registry reads against the real registry: values written with
// RegSetValueExW come back with their type and exact bytes, and decode as the
// engine reads them.
#include "engine/agent.hpp"
#include "engine/text.hpp"
#include "platform/platform.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

namespace {

using windows_test::ScopedEnv;
using windows_test::ScopedKey;
using windows_test::utf16_bytes;

// The same key in UTF-16 for ScopedKey and in UTF-8 for the platform layer; both strings must
// change together.
const std::wstring kTestKey = L"Software\\Talvoran Test\\Registry";
const std::string kTestKeyUtf8 = "Software\\Talvoran Test\\Registry";

// text is what registry_text should return, with nullopt for types it does not read as text.
struct ValueCase {
    const wchar_t *name;
    DWORD type;
    std::vector<std::uint8_t> data;
    std::optional<std::string> text; // what the engine reads as text
};

std::vector<ValueCase> value_cases() {
    using namespace std::string_literals;
    return {
        {L"sz", REG_SZ, utf16_bytes(L"120.0.2210.91\0"s), "120.0.2210.91"},
        {L"padded", REG_SZ, utf16_bytes(L"0.0.0.0\0\0\0\0"s), "0.0.0.0"},
        {L"nul-only", REG_SZ, utf16_bytes(L"\0\0\0"s), ""},
        {L"unterminated", REG_SZ, utf16_bytes(L"abc"), "abc"},
        {L"leading blank", REG_SZ, utf16_bytes(L" 0.0.0.0\0"s), " 0.0.0.0"},
        {L"expand", REG_EXPAND_SZ, utf16_bytes(L"%TEMP%\\proxy\0"s), "%TEMP%\\proxy"},
        {L"multi", REG_MULTI_SZ, utf16_bytes(L"one\0two\0\0"s), "one\ntwo"},
        {L"lone surrogate", REG_SZ, utf16_bytes(L"a\xD800z\0"s), "a\xEF\xBF\xBDz"},
        {L"odd length", REG_SZ, {'a', 0, 'b'}, "a\xEF\xBF\xBD"},
        {L"umlaut", REG_SZ, utf16_bytes(L"Gr\u00FC\u00DFe\0"s),
         "Gr\xC3\xBC\xC3\x9F"
         "e"},
        {L"dword", REG_DWORD, {1, 0, 0, 0}, std::nullopt},
        {L"big endian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, std::nullopt},
        {L"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {L"binary", REG_BINARY, {0xde, 0xad, 0xbe, 0xef}, std::nullopt},
        {L"empty", REG_SZ, {}, ""},
    };
}

// ScopedKey writes each value with exactly the given bytes, so the read must return the same type
// and bytes, and the text must decode as the case says.
TEST(Registry, ValuesComeBackWithTypeAndExactBytes) {
    ScopedKey key(HKEY_CURRENT_USER, kTestKey);
    const auto cases = value_cases();
    for (const auto &c : cases)
        key.set(c.name, c.type, c.data);

    const auto opened =
        platform::system_registry().open(platform::RegRoot::current_user, kTestKeyUtf8);
    ASSERT_NE(opened, nullptr);
    for (const auto &c : cases) {
        // Value names are plain ASCII, so the narrow conversion gives the same name.
        const std::string name = std::filesystem::path(c.name).string();
        SCOPED_TRACE(name);
        const auto value = opened->query(name);
        ASSERT_TRUE(value) << value.error().text;
        EXPECT_EQ(value->type, c.type);
        EXPECT_EQ(value->data, c.data);
        EXPECT_EQ(engine::registry_text(*value), c.text);
    }
}

TEST(Registry, ReadsALongValueWhole) {
    ScopedKey key(HKEY_CURRENT_USER, kTestKey);
    std::wstring text;
    // About 300,000 UTF-16 units, roughly 600 KB of data, plus one terminator added next.
    for (int i = 0; text.size() < 300'000; ++i)
        text += std::to_wstring(i) + L";";
    text.push_back(L'\0');
    key.set_text(L"long", REG_SZ, text);
    std::vector<std::uint8_t> blob(1 << 20);
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<std::uint8_t>(i * 131);
    key.set(L"blob", REG_BINARY, blob);

    const auto opened =
        platform::system_registry().open(platform::RegRoot::current_user, kTestKeyUtf8);
    ASSERT_NE(opened, nullptr);
    const auto value = opened->query("long");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->data, utf16_bytes(text));
    // The text is digits and semicolons, one UTF-8 byte per unit, so its length is the unit count
    // minus the terminator.
    EXPECT_EQ(engine::registry_text(*value)->size(), text.size() - 1);
    EXPECT_EQ(opened->query("blob")->data, blob);
}

TEST(Registry, MissingKeysAndValuesAreFailures) {
    ScopedKey key(HKEY_CURRENT_USER, kTestKey);
    const auto &registry = platform::system_registry();
    // The subkey was never made, and the same path was never created under the local machine root;
    // both must open as nullptr.
    EXPECT_EQ(registry.open(platform::RegRoot::current_user, kTestKeyUtf8 + "\\absent"), nullptr);
    EXPECT_EQ(registry.open(platform::RegRoot::local_machine, kTestKeyUtf8), nullptr);

    const auto opened = registry.open(platform::RegRoot::current_user, kTestKeyUtf8);
    ASSERT_NE(opened, nullptr);
    const auto missing = opened->query("pv");
    ASSERT_FALSE(missing);
    // A missing value is an error carrying the system code, and its text ends with that code.
    EXPECT_EQ(missing.error().os_code, ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(missing.error().text.ends_with(" (os error 2)")) << missing.error().text;
}

TEST(Registry, LocalMachineKeysAreRead) {
    // Writing here needs rights under HKEY_LOCAL_MACHINE; the constructor reports a failed key
    // creation as a test failure.
    ScopedKey key(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Talvoran Test\\Machine");
    key.set_text(L"pv", REG_SZ, std::wstring(L"1.2.3.4") + L'\0');
    const auto opened = platform::system_registry().open(platform::RegRoot::local_machine,
                                                         "SOFTWARE\\Talvoran Test\\Machine");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(engine::registry_text(*opened->query("pv")), "1.2.3.4");
}

// The proxy decision over the user's real Internet Settings key.
TEST(InternetSettings, DecideTheProxyWhenTheEnvironmentDoesNot) {
    using namespace std::string_literals;
    // enable and server hold a type and raw bytes, and nullopt removes the value. https_proxy
    // nullopt leaves the variable unset, while L"" sets it empty. host nullopt means a direct
    // connection is expected.
    struct Case {
        const char *what;
        std::optional<std::pair<DWORD, std::vector<std::uint8_t>>> enable;
        std::optional<std::pair<DWORD, std::vector<std::uint8_t>>> server;
        std::optional<std::wstring> https_proxy; // HTTPS_PROXY
        std::optional<std::string> host;         // nullopt: direct
        std::uint16_t port = 0;
    };
    const std::vector<std::uint8_t> one_le = {1, 0, 0, 0};
    const std::vector<std::uint8_t> one_be = {0, 0, 0, 1};
    auto sz = [](std::wstring text, DWORD type = REG_SZ) {
        return std::make_pair(type, utf16_bytes(text));
    };
    // The cases include the following. A per-scheme list picks its https piece (h2:82). The
    // big-endian bytes 0,0,0,1 count as one, but 1,0,0,0 read big-endian are not one, so that case
    // is direct. An eight-byte value or the text "1" does not enable the proxy. A set HTTPS_PROXY
    // wins over the registry, while an empty one falls back to it.
    const std::vector<Case> cases = {
        {"https piece wins", {{REG_DWORD, one_le}}, sz(L"http=h1:81;https=h2:82\0"s), {}, "h2", 82},
        {"big-endian one",
         {{REG_DWORD_BIG_ENDIAN, one_be}},
         sz(L"proxy.lan:3128\0"s),
         {},
         "proxy.lan",
         3128},
        {"NUL-padded server", {{REG_DWORD, one_le}}, sz(L"pad:8080\0\0\0\0"s), {}, "pad", 8080},
        {"not expanded",
         {{REG_DWORD, one_le}},
         sz(L"%PROXY%:8000\0"s, REG_EXPAND_SZ),
         {},
         "%PROXY%",
         8000},
        {"multi", {{REG_DWORD, one_le}}, sz(L"http=m:1\0\0"s, REG_MULTI_SZ), {}, "m", 1},
        {"disabled", {{REG_DWORD, {0, 0, 0, 0}}}, sz(L"p:1\0"s), {}, {}},
        {"big-endian read little", {{REG_DWORD_BIG_ENDIAN, one_le}}, sz(L"p:1\0"s), {}, {}},
        {"eight bytes", {{REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}}}, sz(L"p:1\0"s), {}, {}},
        {"enable as text", {sz(L"1\0"s)}, sz(L"p:1\0"s), {}, {}},
        {"no enable", {}, sz(L"p:1\0"s), {}, {}},
        {"no server", {{REG_DWORD, one_le}}, {}, {}, {}},
        {"NUL-only server", {{REG_DWORD, one_le}}, sz(L"\0\0"s), {}, {}},
        {"server as number", {{REG_DWORD, one_le}}, {{REG_DWORD, one_le}}, {}, {}},
        {"environment first", {{REG_DWORD, one_le}}, sz(L"p:1\0"s), L"env.lan:9", "env.lan", 9},
        {"empty variable", {{REG_DWORD, one_le}}, sz(L"p:1\0"s), L"", "p", 1},
    };

    // The real Internet Settings key already exists, so ScopedKey does not delete it; it restores
    // every value this test sets or removes.
    ScopedKey key(HKEY_CURRENT_USER,
                  L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
    // Removed for the whole loop and restored when the test ends.
    ScopedEnv lower(L"https_proxy", std::nullopt);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.enable)
            key.set(L"ProxyEnable", c.enable->first, c.enable->second);
        else
            key.remove(L"ProxyEnable");
        if (c.server)
            key.set(L"ProxyServer", c.server->first, c.server->second);
        else
            key.remove(L"ProxyServer");
        // Declared inside the loop, so each pass's HTTPS_PROXY setting is undone before the next
        // case.
        ScopedEnv upper(L"HTTPS_PROXY", c.https_proxy);

        // The decision is recomputed each pass from the values just written.
        const auto proxy =
            engine::decide_proxy(engine::read_proxy_inputs(platform::system_registry()));
        if (!c.host) {
            EXPECT_EQ(proxy, std::nullopt);
            continue;
        }
        ASSERT_TRUE(proxy);
        EXPECT_EQ(proxy->kind, engine::ProxyAddress::Kind::http);
        EXPECT_EQ(proxy->host, *c.host);
        EXPECT_EQ(proxy->port, c.port);
    }
}

} // namespace
