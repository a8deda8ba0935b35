/*
 * Tests how the engine picks a proxy for HTTPS downloads. parse_proxy_address turns one address
 * text into a ProxyAddress or refuses it. decide_proxy takes a ProxyInputs snapshot of the
 * HTTPS_PROXY and https_proxy variables and the Internet Settings values, and returns an address
 * or nullopt for a direct connection. read_proxy_inputs fills that snapshot from the process
 * environment and a FakeRegistry. Results are compared through describe, so a mismatch prints as
 * readable text.
 */
#include "engine/agent.hpp"
#include "support/fake_registry.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

namespace {

using engine::decide_proxy;
using engine::parse_proxy_address;
using engine::ProxyAddress;
using engine::ProxyInputs;
using platform::EnvVar;
using platform::RegRoot;
using platform::RegValue;
using namespace testing_support;

// The key that read_proxy_inputs opens under RegRoot::current_user, as the opened() checks below
// expect.
constexpr std::string_view kInternetSettings =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// An http proxy with no user or password, which is the shape most expectations take.
ProxyAddress http_proxy(std::string host, std::uint16_t port) {
    return ProxyAddress{ProxyAddress::Kind::http, "http", std::move(host), port, {}, {}};
}

// The scheme is passed in because the parser keeps socks4, socks4a and socks5 apart and turns a
// bare socks into socks5.
ProxyAddress socks_proxy(std::string scheme, std::string host, std::uint16_t port) {
    return ProxyAddress{
        ProxyAddress::Kind::socks, std::move(scheme), std::move(host), port, {}, {}};
}

ProxyAddress with_credentials(ProxyAddress proxy, std::string user, std::string password) {
    proxy.user = std::move(user);
    proxy.password = std::move(password);
    return proxy;
}

std::string describe(const std::optional<ProxyAddress> &proxy) {
    if (!proxy)
        return "direct";
    std::string text = proxy->scheme + "://";
    if (proxy->user)
        text += *proxy->user + ":" + proxy->password.value_or("?") + "@";
    return text + proxy->host + ":" + std::to_string(proxy->port) +
           (proxy->kind == ProxyAddress::Kind::socks ? " (socks)" : " (http)");
}

struct AddressCase {
    std::string_view address;
    std::optional<ProxyAddress> expected;
};

// The default port is 80 for http and 1080 for socks, and schemes match in lower case only. In the
// user part the first colon splits user from password and the last @ ends the part, so u:p:q@
// gives the password p:q and u:p@x@ gives p@x. An empty user, an empty or missing password, an
// empty host or an unclosed bracket is refused. A path after the host is dropped.
TEST(ProxyAddressRules, AcceptAndRefuse) {
    const AddressCase cases[] = {
        {"proxy", http_proxy("proxy", 80)},
        {"proxy:3128", http_proxy("proxy", 3128)},
        {"http://proxy:3128", http_proxy("proxy", 3128)},
        {"http://proxy:3128///", http_proxy("proxy", 3128)},
        {"http://proxy/", http_proxy("proxy", 80)},
        {"http://proxy:8080/path", http_proxy("proxy", 8080)},
        {"http://[::1]:8080", http_proxy("[::1]", 8080)},
        {"10.0.0.1:8080", http_proxy("10.0.0.1", 8080)},
        // A port that is missing or not a number gives the default.
        {"http://proxy:", http_proxy("proxy", 80)},
        {"http://proxy:abc", http_proxy("proxy", 80)},
        {"http://proxy:80x", http_proxy("proxy", 80)},
        {"http://proxy:99999", http_proxy("proxy", 80)},
        {"http://proxy:0", http_proxy("proxy", 80)},
        {"socks5://gate", socks_proxy("socks5", "gate", 1080)},
        {"socks5://gate:9050", socks_proxy("socks5", "gate", 9050)},
        {"socks://gate", socks_proxy("socks5", "gate", 1080)},
        {"socks4://gate:1", socks_proxy("socks4", "gate", 1)},
        {"socks4a://gate", socks_proxy("socks4a", "gate", 1080)},
        {"socks5://gate:x", socks_proxy("socks5", "gate", 1080)},
        {"u:p@proxy:8", with_credentials(http_proxy("proxy", 8), "u", "p")},
        {"http://u:p@proxy", with_credentials(http_proxy("proxy", 80), "u", "p")},
        {"http://u:p:q@proxy", with_credentials(http_proxy("proxy", 80), "u", "p:q")},
        {"http://u:p@x@proxy", with_credentials(http_proxy("proxy", 80), "u", "p@x")},
        {"socks5://u:p@gate", with_credentials(socks_proxy("socks5", "gate", 1080), "u", "p")},
        // Refused.
        {"https://proxy:443", std::nullopt},
        {"HTTP://proxy", std::nullopt},
        {"Socks5://gate", std::nullopt},
        {"ftp://proxy", std::nullopt},
        {"://proxy", std::nullopt},
        {"http://u@proxy", std::nullopt},
        {"http://:p@proxy", std::nullopt},
        {"http://u:@proxy", std::nullopt},
        {"http://u:p@", std::nullopt},
        // The trailing slashes go first: "http:" is a host named "http".
        {"http://", http_proxy("http", 80)},
        {"http://:8080", std::nullopt},
        {"", std::nullopt},
        {"///", std::nullopt},
        {"http://[::1", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(describe(parse_proxy_address(c.address)), describe(c.expected))
            << "address \"" << c.address << "\"";
}

// A default EnvVar stands for an unset variable in the decision tables.
EnvVar absent() {
    return {};
}

EnvVar present(std::string text) {
    return EnvVar{EnvVar::State::present, std::move(text)};
}

// A variable that is set but whose value could not be read as Unicode text; decide_proxy passes
// over it as if it were unset.
EnvVar not_unicode() {
    return EnvVar{EnvVar::State::not_unicode, {}};
}

// Internet Settings that name a proxy and enable it.
ProxyInputs registry_proxy(RegValue server, RegValue enable = reg_dword(1)) {
    // All three fields matter: the tests below show that a closed key, a missing ProxyEnable or a
    // missing ProxyServer each leaves the connection direct.
    ProxyInputs inputs;
    inputs.internet_settings_open = true;
    inputs.proxy_enable = std::move(enable);
    inputs.proxy_server = std::move(server);
    return inputs;
}

// Sets only the two variables on top of base, so a case can pair them with enabled_registry and
// show whether the registry was reached.
ProxyInputs environment(EnvVar upper, EnvVar lower, ProxyInputs base = {}) {
    base.https_proxy_upper = std::move(upper);
    base.https_proxy_lower = std::move(lower);
    return base;
}

struct DecisionCase {
    std::string_view name;
    ProxyInputs inputs;
    std::optional<ProxyAddress> expected;
};

// HTTPS_PROXY is read first, then https_proxy, and a not_unicode variable is passed over. The
// first readable variable decides. If its text is empty, the registry decides instead, even when
// the other variable names a proxy. Otherwise its text goes to parse_proxy_address unchanged, and
// a refusal gives a direct connection without consulting the registry.
TEST(ProxyDecision, EnvironmentThenInternetSettings) {
    // Its answer, reg:8080, marks each case where the decision fell through to the registry.
    const auto enabled_registry = registry_proxy(reg_sz("reg:8080"));
    const DecisionCase cases[] = {
        {"nothing at all", {}, std::nullopt},
        {"upper variable", environment(present("up:3128"), absent()), http_proxy("up", 3128)},
        {"lower variable", environment(absent(), present("low:1")), http_proxy("low", 1)},
        {"upper not text: lower read", environment(not_unicode(), present("low:1")),
         http_proxy("low", 1)},
        {"upper wins over lower", environment(present("up:1"), present("low:2")),
         http_proxy("up", 1)},
        {"both not text: registry decides",
         environment(not_unicode(), not_unicode(), enabled_registry), http_proxy("reg", 8080)},
        {"empty upper hides lower, registry decides",
         environment(present(""), present("low:2"), enabled_registry), http_proxy("reg", 8080)},
        {"empty upper, no registry key", environment(present(""), present("low:2")), std::nullopt},
        {"empty lower, registry decides", environment(absent(), present(""), enabled_registry),
         http_proxy("reg", 8080)},
        {"refused variable: direct, registry not consulted",
         environment(present("https://up:443"), absent(), enabled_registry), std::nullopt},
        {"variable without scheme", environment(present("10.1.2.3:8888"), absent()),
         http_proxy("10.1.2.3", 8888)},
        {"socks variable", environment(present("socks5://gate:9050"), absent()),
         socks_proxy("socks5", "gate", 9050)},
        {"variable with credentials", environment(present("http://me:pw@up:1"), absent()),
         with_credentials(http_proxy("up", 1), "me", "pw")},
        {"variable passed unchanged to the rules", environment(present("up:1/"), absent()),
         http_proxy("up", 1)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(describe(decide_proxy(c.inputs)), describe(c.expected)) << c.name;
}

// ProxyEnable counts only as the value 1 held in exactly four bytes, read little-endian for
// REG_DWORD and big-endian for REG_DWORD_BIG_ENDIAN. So REG_DWORD bytes 00 00 00 01 read as
// 16777216 and leave the proxy off. Other sizes and other types, such as QWORD, binary or the
// string "1", also leave it off.
TEST(ProxyDecision, ProxyEnableMustBeExactlyOne) {
    const struct {
        std::string_view name;
        RegValue enable;
        bool enabled;
    } cases[] = {
        {"REG_DWORD 1", reg_dword(1), true},
        {"REG_DWORD 0", reg_dword(0), false},
        {"REG_DWORD 2", reg_dword(2), false},
        {"REG_DWORD with bytes 00 00 00 01", reg_raw(platform::kRegDword, {0, 0, 0, 1}), false},
        {"REG_DWORD_BIG_ENDIAN 1", reg_dword_big_endian(1), true},
        {"REG_DWORD_BIG_ENDIAN with bytes 01 00 00 00",
         reg_raw(platform::kRegDwordBigEndian, {1, 0, 0, 0}), false},
        {"REG_DWORD of 3 bytes", reg_raw(platform::kRegDword, {1, 0, 0}), false},
        {"REG_DWORD of 5 bytes", reg_raw(platform::kRegDword, {1, 0, 0, 0, 0}), false},
        {"REG_QWORD 1", reg_qword(1), false},
        {"REG_BINARY 01 00 00 00", reg_raw(platform::kRegBinary, {1, 0, 0, 0}), false},
        {"REG_SZ \"1\"", reg_sz("1"), false},
    };
    for (const auto &c : cases) {
        // The server stays reg:8080 so that only the enable value varies between cases.
        const auto inputs = registry_proxy(reg_sz("reg:8080"), c.enable);
        EXPECT_EQ(describe(decide_proxy(inputs)),
                  describe(c.enabled ? std::optional(http_proxy("reg", 8080)) : std::nullopt))
            << c.name;
    }

    ProxyInputs missing_enable = registry_proxy(reg_sz("reg:8080"));
    missing_enable.proxy_enable.reset();
    EXPECT_EQ(decide_proxy(missing_enable), std::nullopt);
}

TEST(ProxyDecision, ProxyServerText) {
    const struct {
        std::string_view name;
        RegValue server;
        std::optional<ProxyAddress> expected;
    } cases[] = {
        {"plain host and port", reg_sz("reg:8080"), http_proxy("reg", 8080)},
        {"trailing NULs removed", reg_raw(platform::kRegSz, {'r', 0, ':', 0, '9', 0, 0, 0, 0, 0}),
         http_proxy("r", 9)},
        {"no terminating NUL", reg_raw(platform::kRegSz, {'r', 0, ':', 0, '9', 0}),
         http_proxy("r", 9)},
        {"REG_EXPAND_SZ not expanded", reg_expand_sz("%PROXY%:81"), http_proxy("%PROXY%", 81)},
        {"REG_MULTI_SZ", reg_multi_sz({"multi:82"}), http_proxy("multi", 82)},
        {"REG_MULTI_SZ joins its strings with line feeds", reg_multi_sz({"a:1", "b:2"}),
         // "http://a:1\nb:2": the port is not a number.
         http_proxy("a", 80)},
        {"another type", reg_dword(1), std::nullopt},
        {"empty text", reg_sz(""), std::nullopt},
        {"https piece wins after http piece", reg_sz("http=h:80;https=s:443"),
         http_proxy("s", 443)},
        {"https piece wins before http piece", reg_sz("https=s:443;http=h:80"),
         http_proxy("s", 443)},
        {"http piece when no https piece", reg_sz("ftp=f:21;http=h:3128"), http_proxy("h", 3128)},
        {"first https piece of two", reg_sz("https=a:1;https=b:2"), http_proxy("a", 1)},
        {"names match exact case", reg_sz("HTTPS=s:1;http=h:2"), http_proxy("h", 2)},
        {"pieces are not trimmed", reg_sz(" https=s:1;http=h:2"), http_proxy("h", 2)},
        {"only other protocols: the whole text", reg_sz("socks=s:1080"),
         http_proxy("socks=s", 1080)},
        {"a scheme in the piece is kept", reg_sz("https=socks5://s:1"),
         socks_proxy("socks5", "s", 1)},
        {"an https scheme in the piece is refused", reg_sz("https=https://s:1;http=h:2"),
         std::nullopt},
        {"an empty https piece gives \"http://\", the host \"http\"", reg_sz("https=;http=h:2"),
         http_proxy("http", 80)},
        {"credentials", reg_sz("u:p@reg:3"), with_credentials(http_proxy("reg", 3), "u", "p")},
        {"an https piece with a scheme and a path", reg_sz("https=http://s:1/"),
         http_proxy("s", 1)},
        {"a broken UTF-16 unit becomes U+FFFD",
         reg_raw(platform::kRegSz, {0x00, 0xD8, ':', 0, '5', 0, 0, 0}),
         http_proxy("\xEF\xBF\xBD", 5)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(describe(decide_proxy(registry_proxy(c.server))), describe(c.expected)) << c.name;

    // ProxyServer is removed while the key is open and the proxy is enabled.
    ProxyInputs missing_server = registry_proxy(reg_sz("x"));
    missing_server.proxy_server.reset();
    EXPECT_EQ(decide_proxy(missing_server), std::nullopt);

    // A key that failed to open gives a direct connection even though the enable and server values
    // are filled in.
    ProxyInputs closed_key = registry_proxy(reg_sz("reg:8080"));
    closed_key.internet_settings_open = false;
    EXPECT_EQ(decide_proxy(closed_key), std::nullopt);
}

// The variables of this process, cleared for each test.
class ProxyInputsTest : public ::testing::Test {
  protected:
    // Both names start unset for each test, so the process's own proxy variables cannot sway what
    // read_proxy_inputs returns.
    ScopedEnv upper_{"HTTPS_PROXY", std::nullopt};
    ScopedEnv lower_{"https_proxy", std::nullopt};
    // Stands in for the registry and records each key opened, which opened() lists.
    FakeRegistry registry_;
};

// The ProxyServer value under local_machine must be ignored. Only the current user's key is
// opened, once, and its values arrive with their type and bytes unchanged.
TEST_F(ProxyInputsTest, ReadsTheInternetSettingsWhenNoVariableDecides) {
    registry_.set(RegRoot::current_user, kInternetSettings, "ProxyEnable", reg_dword(1));
    registry_.set(RegRoot::current_user, kInternetSettings, "ProxyServer", reg_sz("reg:8080"));
    registry_.set(RegRoot::local_machine, kInternetSettings, "ProxyServer", reg_sz("hklm:1"));

    const ProxyInputs inputs = engine::read_proxy_inputs(registry_);
    EXPECT_EQ(inputs.https_proxy_upper.state, EnvVar::State::absent);
    EXPECT_EQ(inputs.https_proxy_lower.state, EnvVar::State::absent);
    EXPECT_TRUE(inputs.internet_settings_open);
    ASSERT_TRUE(inputs.proxy_enable.has_value());
    EXPECT_EQ(inputs.proxy_enable->type, platform::kRegDword);
    EXPECT_EQ(inputs.proxy_enable->data, reg_dword(1).data);
    ASSERT_TRUE(inputs.proxy_server.has_value());
    EXPECT_EQ(inputs.proxy_server->data, reg_sz("reg:8080").data);
    EXPECT_EQ(describe(decide_proxy(inputs)), describe(http_proxy("reg", 8080)));

    const auto opened = registry_.opened();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].root, RegRoot::current_user);
    EXPECT_EQ(opened[0].path, kInternetSettings);
}

// With no key at all, the open is still tried once and internet_settings_open stays false. An
// existing key with neither value reads as open, with both values absent.
TEST_F(ProxyInputsTest, MissingKeyAndValues) {
    ProxyInputs inputs = engine::read_proxy_inputs(registry_);
    EXPECT_FALSE(inputs.internet_settings_open);
    EXPECT_EQ(registry_.opened().size(), 1u);

    registry_.add_key(RegRoot::current_user, kInternetSettings);
    inputs = engine::read_proxy_inputs(registry_);
    EXPECT_TRUE(inputs.internet_settings_open);
    EXPECT_FALSE(inputs.proxy_enable.has_value());
    EXPECT_FALSE(inputs.proxy_server.has_value());
    EXPECT_EQ(decide_proxy(inputs), std::nullopt);
}

// A variable with text, even text the rules refuse, settles the decision. So read_proxy_inputs
// does not open the registry, and internet_settings_open stays false.
TEST_F(ProxyInputsTest, AnAddressInTheEnvironmentLeavesTheRegistryAlone) {
    registry_.set(RegRoot::current_user, kInternetSettings, "ProxyEnable", reg_dword(1));
    registry_.set(RegRoot::current_user, kInternetSettings, "ProxyServer", reg_sz("reg:8080"));
    {
        ScopedEnv upper("HTTPS_PROXY", "https://refused:1");
        const ProxyInputs inputs = engine::read_proxy_inputs(registry_);
        EXPECT_EQ(inputs.https_proxy_upper.state, EnvVar::State::present);
        EXPECT_EQ(inputs.https_proxy_upper.text, "https://refused:1");
        EXPECT_FALSE(inputs.internet_settings_open);
        EXPECT_EQ(decide_proxy(inputs), std::nullopt);
    }
    {
        ScopedEnv lower("https_proxy", "low:1");
        const ProxyInputs inputs = engine::read_proxy_inputs(registry_);
        EXPECT_EQ(inputs.https_proxy_lower.text, "low:1");
        EXPECT_EQ(describe(decide_proxy(inputs)), describe(http_proxy("low", 1)));
    }
    // Neither of the two reads opened a key.
    EXPECT_TRUE(registry_.opened().empty());
}

// An empty HTTPS_PROXY hands over to the registry although https_proxy is set, and so does a value
// that is not valid UTF-8. Each read then opens the key once, which makes two opens in all.
TEST_F(ProxyInputsTest, EmptyOrUnreadableVariablesHandOverToTheRegistry) {
    registry_.set(RegRoot::current_user, kInternetSettings, "ProxyEnable", reg_dword(1));
    registry_.set(RegRoot::current_user, kInternetSettings, "ProxyServer", reg_sz("reg:8080"));
    {
        ScopedEnv upper("HTTPS_PROXY", "");
        ScopedEnv lower("https_proxy", "low:1");
        const ProxyInputs inputs = engine::read_proxy_inputs(registry_);
        EXPECT_EQ(inputs.https_proxy_upper.state, EnvVar::State::present);
        EXPECT_TRUE(inputs.internet_settings_open);
        EXPECT_EQ(describe(decide_proxy(inputs)), describe(http_proxy("reg", 8080)));
    }
    {
        // A value that is not valid UTF-8 reads as not_unicode.
        ScopedEnv upper("HTTPS_PROXY", "\xFF\xFE");
        const ProxyInputs inputs = engine::read_proxy_inputs(registry_);
        EXPECT_EQ(inputs.https_proxy_upper.state, EnvVar::State::not_unicode);
        EXPECT_EQ(describe(decide_proxy(inputs)), describe(http_proxy("reg", 8080)));
    }
    EXPECT_EQ(registry_.opened().size(), 2u);
}

} // namespace
