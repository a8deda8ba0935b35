#include "engine/agent.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_registry.hpp"
#include "support/raw_tls_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/test_tls.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using engine::Agent;
using engine::AgentSettings;
using engine::HttpFailure;
using engine::Response;
using namespace std::chrono_literals;
using namespace testing_support;

constexpr std::string_view kInternetSettings =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string random_bytes(std::size_t size) {
    std::mt19937 generator(42);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

// The whole body read in pieces of `piece` bytes; the bytes read before a
// failure are kept in `so_far`.
platform::IoResult<std::string> read_all(Response &response, std::size_t piece = 7000,
                                         std::string *so_far = nullptr) {
    std::string body;
    std::string buffer(piece, '\0');
    while (true) {
        auto n = response.read(buffer);
        if (!n) {
            if (so_far != nullptr)
                *so_far = body;
            return std::unexpected(n.error());
        }
        if (*n == 0)
            return body;
        body.append(buffer.data(), *n);
    }
}

// Proxy variables of this process are cleared for every test, those the agent
// reads and those an HTTP client might read on its own.
class AgentTest : public ::testing::Test {
  protected:
    ScopedEnv env_[8] = {
        {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
        {"http_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"all_proxy", std::nullopt},
        {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt},
    };
    TestServer server_;
    FakeRegistry no_registry_;

    Agent direct(AgentSettings settings = {}) { return Agent(std::move(settings), std::nullopt); }
};

TEST_F(AgentTest, FollowsFourRedirectsAndRefusesTheFifth) {
    server_.on("/end", Reply::text("arrived"));
    const std::string four = server_.redirect_chain("/four", 4, "/end");
    const std::string five = server_.redirect_chain("/five", 5, "/end");

    Agent agent = direct();
    auto followed = agent.get(server_.url(four));
    ASSERT_TRUE(followed) << followed.error().text;
    EXPECT_EQ(followed->status(), 200);
    EXPECT_EQ(followed->read_text().value_or("read failed"), "arrived");
    EXPECT_EQ(server_.count("/end"), 1u);

    auto refused = agent.get(server_.url(five));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::Kind::transport);
    EXPECT_EQ(refused.error().text, "Maximum (4) redirects followed");
    EXPECT_EQ(server_.count("/five/4"), 1u); // the fifth redirect response came
    EXPECT_EQ(server_.count("/end"), 1u);    // and was not followed
}

TEST_F(AgentTest, ARedirectToAnUnreadableAddressFailsWithCurlsOwnText) {
    server_.on("/odd", Reply::redirect("http://127.0.0.1:99999/x"));
    Agent agent = direct();
    auto response = agent.get(server_.url("/odd"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
    EXPECT_EQ(response.error().text, "The redirect target URL could not be parsed: Port number "
                                     "was not a decimal number between 0 and 65535");
}

// curl tells a redirect at its head, so a redirect's body, however long, is
// dropped on every run; the sizes lie around the agent's buffer of 256 KiB.
TEST_F(AgentTest, ARedirectAnswersBodyIsDroppedWhateverItsSize) {
    server_.on("/end", Reply::text("arrived"));
    const std::size_t sizes[] = {10,         200 * 1024, 256 * 1024 + 1,
                                 264 * 1024, 272 * 1024, 300 * 1024};
    Agent agent = direct();
    std::size_t asked = 0;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE(sizes[i]);
        const std::string path = "/moved/" + std::to_string(i);
        Reply moved = Reply::redirect(server_.url("/end"));
        moved.body = random_bytes(sizes[i]);
        server_.on(path, std::move(moved));
        for (int run = 0; run < 3; ++run) {
            auto response = agent.get(server_.url(path));
            ASSERT_TRUE(response) << response.error().text;
            EXPECT_EQ(response->status(), 200);
            const std::string body = response->read_text().value_or("read failed");
            EXPECT_TRUE(body == "arrived") << body.size() << " bytes";
            EXPECT_EQ(server_.count("/end"), ++asked);
        }
    }
}

TEST_F(AgentTest, TextUpToTenMebibytes) {
    constexpr std::size_t kLimit = Response::kTextLimit;
    ASSERT_EQ(kLimit, 10'485'760u);
    // Multi-byte characters across the whole body, so the decoding sees it all.
    std::string exact(kLimit, 'a');
    for (std::size_t i = 0; i + 3 <= kLimit; i += 100'000)
        exact.replace(i, 3, "\xE2\x82\xAC");
    server_.on("/exact", Reply::text(exact));
    server_.on("/over", Reply::text(exact + "b"));
    server_.on("/broken", Reply::text("a\xFF"
                                      "b\xE2\x82"));

    Agent agent = direct();
    auto response = agent.get(server_.url("/exact"));
    ASSERT_TRUE(response) << response.error().text;
    auto text = response->read_text();
    ASSERT_TRUE(text) << text.error().text;
    EXPECT_TRUE(*text == exact) << "a body of exactly the limit comes back unchanged";

    response = agent.get(server_.url("/over"));
    ASSERT_TRUE(response) << response.error().text;
    text = response->read_text();
    ASSERT_FALSE(text);
    EXPECT_FALSE(text.error().os_code.has_value());
    EXPECT_FALSE(text.error().text.empty());

    response = agent.get(server_.url("/broken"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->read_text().value_or("read failed"), "a\xEF\xBF\xBD"
                                                             "b\xEF\xBF\xBD");
}

TEST_F(AgentTest, SendsItsHeadersAndTheOneAddedHeader) {
    server_.on("/file", Reply::file("0123456789"));

    Agent agent = direct();
    auto plain = agent.get(server_.url("/file"));
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(plain->status(), 200);
    EXPECT_EQ(plain->read_text().value_or("read failed"), "0123456789");

    auto ranged = agent.get(server_.url("/file"), std::pair{"Range", "bytes=6-"});
    ASSERT_TRUE(ranged) << ranged.error().text;
    EXPECT_EQ(ranged->status(), 206);
    EXPECT_EQ(ranged->read_text().value_or("read failed"), "6789");

    const auto log = server_.requests_to("/file");
    ASSERT_EQ(log.size(), 2u);
    for (const auto &request : log) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("User-Agent"), "TalvoranSetup/1.0.1");
        EXPECT_EQ(request.header("Accept"), "*/*");
        EXPECT_TRUE(request.header("Host").has_value());
    }
    EXPECT_FALSE(log[0].header("Range").has_value());
    EXPECT_EQ(log[1].header("Range"), "bytes=6-");
}

TEST_F(AgentTest, EveryHopOfARedirectCarriesTheSameHeaders) {
    server_.on("/file", Reply::file("0123456789"));
    const std::string first = server_.redirect_chain("/hop", 3, "/file");
    Agent agent = direct();
    auto ranged = agent.get(server_.url(first), std::pair{"Range", "bytes=6-"});
    ASSERT_TRUE(ranged) << ranged.error().text;
    EXPECT_EQ(ranged->status(), 206);
    EXPECT_EQ(ranged->read_text().value_or("read failed"), "6789");
    const auto log = server_.requests();
    ASSERT_EQ(log.size(), 4u);
    for (const auto &request : log) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.header("Range"), "bytes=6-");
        EXPECT_EQ(request.header("User-Agent"), "TalvoranSetup/1.0.1");
        EXPECT_EQ(request.header("Accept"), "*/*");
    }
}

TEST_F(AgentTest, StatusesBelow400AreAnswersAndTheOthersFailWithTheirCode) {
    const struct {
        int status;
        bool answer;
    } cases[] = {{200, true},  {204, true},  {300, true},  {304, true},
                 {400, false}, {401, false}, {404, false}, {407, false},
                 {416, false}, {500, false}, {503, false}, {599, false}};
    Agent agent = direct();
    for (const auto &c : cases) {
        const std::string path = "/status/" + std::to_string(c.status);
        server_.on(path, Reply::status_code(c.status));
        auto response = agent.get(server_.url(path));
        if (c.answer) {
            ASSERT_TRUE(response) << c.status << ": " << response.error().text;
            EXPECT_EQ(response->status(), c.status);
            EXPECT_EQ(response->read_text().value_or("read failed"), "");
        } else {
            ASSERT_FALSE(response) << c.status;
            EXPECT_EQ(response.error().kind, HttpFailure::Kind::status) << c.status;
            EXPECT_EQ(response.error().status, c.status);
            EXPECT_FALSE(response.error().text.empty());
        }
    }
}

TEST_F(AgentTest, ARangePastTheEndTellsItsStatus) {
    server_.on("/file", Reply::file("0123456789"));
    Agent agent = direct();
    auto response = agent.get(server_.url("/file"), std::pair{"Range", "bytes=10-"});
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::status);
    EXPECT_EQ(response.error().status, 416);
}

TEST_F(AgentTest, ReadsTheBodyPieceByPiece) {
    const std::string body = random_bytes(3 * 1024 * 1024 + 17);
    server_.on("/big", Reply::file(body));
    Agent agent = direct();
    auto response = agent.get(server_.url("/big"));
    ASSERT_TRUE(response) << response.error().text;
    auto read = read_all(*response, 1000);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_TRUE(*read == body);
    char one;
    EXPECT_EQ(response->read({&one, 1}).value_or(99), 0u) << "the end stays the end";
}

TEST_F(AgentTest, ADroppedConnectionMidBodyIsAReadError) {
    server_.on("/drop", Reply::file(random_bytes(1024 * 1024)).dropping_after(100'000));
    Agent agent = direct();
    auto response = agent.get(server_.url("/drop"));
    ASSERT_TRUE(response) << response.error().text;
    std::string so_far;
    auto read = read_all(*response, 7000, &so_far);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().os_code.has_value());
    EXPECT_FALSE(read.error().text.empty());
    EXPECT_EQ(so_far.size(), 100'000u) << "every byte before the drop is handed over";
}

TEST_F(AgentTest, AResumedRequestAfterADropGetsTheRest) {
    const std::string body = random_bytes(300'000);
    server_.on("/pkg", {Reply::file(body).dropping_after(100'000), Reply::file(body),
                        Reply::file(body).ignoring_ranges()});
    std::string received;
    {
        Agent agent = direct();
        auto response = agent.get(server_.url("/pkg"));
        ASSERT_TRUE(response) << response.error().text;
        ASSERT_FALSE(read_all(*response, 7000, &received));
    }
    Agent agent = direct();
    const auto range = std::pair{"Range", "bytes=" + std::to_string(received.size()) + "-"};
    auto rest = agent.get(server_.url("/pkg"), range);
    ASSERT_TRUE(rest) << rest.error().text;
    EXPECT_EQ(rest->status(), 206);
    auto tail = read_all(*rest);
    ASSERT_TRUE(tail) << tail.error().text;
    EXPECT_TRUE(received + *tail == body);

    // A server may answer a Range request with the whole body.
    auto whole = agent.get(server_.url("/pkg"), range);
    ASSERT_TRUE(whole) << whole.error().text;
    EXPECT_EQ(whole->status(), 200);
    EXPECT_EQ(read_all(*whole).value_or("").size(), body.size());
}

TEST_F(AgentTest, AStalledBodyEndsWithAReadErrorAfterTheReadTimeout) {
    // Were the time-out not applied, the body would arrive after the stall.
    server_.on("/stall", Reply::text(std::string(1000, 's')).stalling(60s));
    AgentSettings settings;
    settings.read_timeout = 1s;
    Agent agent = direct(settings);
    auto response = agent.get(server_.url("/stall"));
    ASSERT_TRUE(response) << "the head arrived: " << response.error().text;
    EXPECT_EQ(response->status(), 200);
    auto read = read_all(*response);
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().os_code.has_value());
    EXPECT_FALSE(read.error().text.empty());
}

TEST_F(AgentTest, AStalledHeadIsATransportError) {
    server_.on("/late", Reply::text("late").delaying_head(60s));
    AgentSettings settings;
    settings.read_timeout = 1s;
    Agent agent = direct(settings);
    auto response = agent.get(server_.url("/late"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
}

TEST_F(AgentTest, InvalidUrlsAndRefusedConnectionsAreTransportErrors) {
    // A bound socket that does not listen refuses every connection.
    const int closed = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(closed, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(getsockname(closed, reinterpret_cast<sockaddr *>(&address), &length), 0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    Agent agent = direct();
    for (const std::string &url : {std::string("not a url"), std::string(""),
                                   std::string("http://"), std::string("ftp://127.0.0.1/file"),
                                   std::string("file:///etc/hostname"), refused + "/"}) {
        auto response = agent.get(url);
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport) << url;
        EXPECT_FALSE(response.error().text.empty()) << url;
    }
    close(closed);

    auto bad_header = agent.get(server_.url("/"), std::pair{"Bad\r\nName", "x"});
    ASSERT_FALSE(bad_header);
    EXPECT_EQ(bad_header.error().kind, HttpFailure::Kind::transport);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AgentTest, AResponseOutlivesItsAgent) {
    const std::string body = random_bytes(2 * 1024 * 1024);
    server_.on("/big", Reply::file(body));
    std::optional<Response> response;
    {
        Agent agent = direct();
        auto got = agent.get(server_.url("/big"));
        ASSERT_TRUE(got) << got.error().text;
        response.emplace(std::move(*got));
    }
    auto read = read_all(*response);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_TRUE(*read == body);
}

TEST_F(AgentTest, RequestsInTurnOnOneAgent) {
    const std::string big = random_bytes(2 * 1024 * 1024);
    server_.on("/big", Reply::file(big));
    server_.on("/small", Reply::text("small"));
    Agent agent = direct();

    for (int round = 0; round < 3; ++round) {
        auto response = agent.get(server_.url("/small"));
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->read_text().value_or("read failed"), "small");
    }

    // A new request ends the transfer of an unread answer; its reads then fail.
    auto first = agent.get(server_.url("/big"));
    ASSERT_TRUE(first) << first.error().text;
    auto second = agent.get(server_.url("/small"));
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second->read_text().value_or("read failed"), "small");
    char buffer[16];
    EXPECT_FALSE(first->read(buffer).has_value());
}

TEST_F(AgentTest, TheClientReadsNoProxyVariableOfItsOwn) {
    // A proxy that is not there: using it would fail the request.
    ScopedEnv http("http_proxy", "http://127.0.0.1:9");
    ScopedEnv all("ALL_PROXY", "http://127.0.0.1:9");
    server_.on("/plain", Reply::text("direct"));
    Agent agent = direct();
    auto response = agent.get(server_.url("/plain"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->read_text().value_or("read failed"), "direct");
}

TEST_F(AgentTest, ARefusedProxyAddressGoesDirect) {
    ConnectProxy proxy;
    const std::string proxy_port = std::to_string(proxy.port());
    // The Internet Settings name the proxy too, but a refused variable ends the decision.
    FakeRegistry registry;
    registry.set(platform::RegRoot::current_user, kInternetSettings, "ProxyEnable", reg_dword(1));
    registry.set(platform::RegRoot::current_user, kInternetSettings, "ProxyServer",
                 reg_sz("127.0.0.1:" + proxy_port));
    ScopedEnv upper("HTTPS_PROXY", "https://127.0.0.1:" + proxy_port);
    server_.on("/plain", Reply::text("direct"));

    Agent agent = engine::make_agent(AgentSettings{}, registry);
    auto response = agent.get(server_.url("/plain"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->read_text().value_or("read failed"), "direct");
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_TRUE(registry.opened().empty());
}

TEST_F(AgentTest, ASocksProxyFailsEveryRequestWithoutGoingDirect) {
    server_.on("/plain", Reply::text("direct"));
    const std::string port = std::to_string(server_.port());
    for (const std::string &address :
         {"socks5://127.0.0.1:" + port, "socks://127.0.0.1:" + port, "socks4a://127.0.0.1:" + port,
          "socks4://127.0.0.1:" + port}) {
        ScopedEnv upper("HTTPS_PROXY", address);
        Agent agent = engine::make_agent(AgentSettings{}, no_registry_);
        for (const std::string &url : {server_.url("/plain"), "https://127.0.0.1:" + port + "/"}) {
            auto response = agent.get(url);
            ASSERT_FALSE(response) << address << " " << url;
            EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
        }
    }
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AgentTest, PlainHttpThroughAProxyFromTheEnvironmentOrTheRegistry) {
    ConnectProxy proxy;
    server_.on("/plain", Reply::text("proxied"));
    const std::string target = server_.url("/plain");
    {
        // Without a scheme: an HTTP proxy on that port.
        ScopedEnv lower("https_proxy", "127.0.0.1:" + std::to_string(proxy.port()));
        Agent agent = engine::make_agent(AgentSettings{}, no_registry_);
        // Requests in turn: the proxy closes each connection after its answer.
        for (int round = 0; round < 2; ++round) {
            auto response = agent.get(target);
            ASSERT_TRUE(response) << response.error().text;
            EXPECT_EQ(response->read_text().value_or("read failed"), "proxied");
        }
    }
    {
        FakeRegistry registry;
        registry.set(platform::RegRoot::current_user, kInternetSettings, "ProxyEnable",
                     reg_dword(1));
        registry.set(platform::RegRoot::current_user, kInternetSettings, "ProxyServer",
                     reg_sz("ftp=127.0.0.1:9;http=127.0.0.1:" + std::to_string(proxy.port())));
        // The client's own exceptions are off too: the proxy takes every host.
        ScopedEnv no_proxy("NO_PROXY", "*");
        Agent agent = engine::make_agent(AgentSettings{}, registry);
        auto response = agent.get(target);
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_EQ(response->read_text().value_or("read failed"), "proxied");
    }
    const auto log = proxy.requests();
    ASSERT_EQ(log.size(), 3u);
    for (const auto &request : log) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, target);
        EXPECT_EQ(request.header("User-Agent"), "TalvoranSetup/1.0.1");
    }
    EXPECT_EQ(server_.count("/plain"), 3u);
}

// The names of a request's headers, in lower case and sorted.
std::vector<std::string> header_names(const LoggedRequest &request) {
    std::vector<std::string> names;
    for (const Header &h : request.headers) {
        std::string name = h.name;
        for (char &c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(AgentTest, PlainHttpThroughAProxyCarriesOnlyItsOwnHeaders) {
    server_.on("/plain", Reply::file("0123456789"));
    ConnectProxy open_proxy;
    ConnectProxy closed_proxy("user", "secret");
    const struct {
        const char *name;
        const ConnectProxy &proxy;
        std::optional<std::pair<std::string, std::string>> header;
        std::vector<std::string> expected;
    } cases[] = {
        {"plain", open_proxy, std::nullopt, {"accept", "host", "user-agent"}},
        {"with credentials and a range",
         closed_proxy,
         std::pair<std::string, std::string>{"Range", "bytes=4-"},
         {"accept", "host", "proxy-authorization", "range", "user-agent"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv upper("HTTPS_PROXY", c.proxy.address());
        Agent agent = engine::make_agent(AgentSettings{}, no_registry_);
        auto response = agent.get(server_.url("/plain"), c.header);
        ASSERT_TRUE(response) << response.error().text;
        EXPECT_TRUE(response->read_text().has_value());
        const auto log = c.proxy.requests();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(header_names(log[0]), c.expected);
    }
}

// A loopback TLS server whose certificate the test CA signed for this host.
class TlsAgentTest : public AgentTest {
  protected:
    TempDir dir_;
    TestCa ca_{dir_.path()};
    CertFiles local_ = ca_.issue("local", {"localhost", "127.0.0.1"});
    TestServer tls_{TestServer::Tls{local_.cert_file, local_.key_file}};

    AgentSettings trusting() const {
        AgentSettings settings;
        settings.extra_ca_file = ca_.cert_file();
        return settings;
    }
};

TEST_F(TlsAgentTest, HttpsWithATrustedCertificate) {
    tls_.on("/secure", Reply::text("secret"));
    const std::string port = std::to_string(tls_.port());
    Agent agent = direct(trusting());
    for (const std::string &url :
         {"https://127.0.0.1:" + port + "/secure", "https://localhost:" + port + "/secure"}) {
        auto response = agent.get(url);
        ASSERT_TRUE(response) << url << ": " << response.error().text;
        EXPECT_EQ(response->read_text().value_or("read failed"), "secret");
    }
}

TEST_F(TlsAgentTest, AnUntrustedCertificateFails) {
    tls_.on("/secure", Reply::text("secret"));
    Agent agent = direct();
    auto response = agent.get(tls_.url("/secure"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
    EXPECT_TRUE(tls_.requests().empty());
}

TEST_F(TlsAgentTest, ACertificateForAnotherHostNameFails) {
    const CertFiles other = ca_.issue("other", {"other.example"});
    TestServer server(TestServer::Tls{other.cert_file, other.key_file});
    server.on("/secure", Reply::text("secret"));
    Agent agent = direct(trusting());
    auto response = agent.get(server.url("/secure"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TlsAgentTest, AServerOfferingOnlyTls11Fails) {
    TestServer old(TestServer::Tls{local_.cert_file, local_.key_file, true});
    old.on("/secure", Reply::text("secret"));
    if (const auto why = tls1_1_handshake_error(old.port()))
        GTEST_SKIP() << "this machine's OpenSSL cannot serve TLS 1.1: " << *why;
    Agent agent = direct(trusting());
    auto response = agent.get(old.url("/secure"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
    EXPECT_TRUE(old.requests().empty());
}

TEST_F(TlsAgentTest, AnHttpsOnlyAgentRefusesPlainHttpAndRedirectsToIt) {
    AgentSettings settings = trusting();
    settings.https_only = true;
    server_.on("/plain", Reply::text("over http"));
    tls_.on("/secure", Reply::text("secret"));
    tls_.on("/downgrade", Reply::redirect(server_.url("/plain")));
    Agent agent = direct(settings);
    EXPECT_EQ(agent.get(tls_.url("/secure")).value().read_text().value_or(""), "secret");
    for (const auto &url : {server_.url("/plain"), tls_.url("/downgrade")}) {
        auto response = agent.get(url);
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
    }
    EXPECT_EQ(server_.count("/plain"), 0u);
}

TEST_F(TlsAgentTest, ARedirectMayNeverLeaveHttps) {
    enum class On { plain, tls };
    // How the hop before names this one in its Location.
    enum class Named { absolute, capital_scheme, scheme_relative, path };
    struct Hop {
        On on;
        Named named = Named::absolute;
    };
    enum class End { arrives, refused, no_tls };
    const struct {
        const char *name;
        std::vector<Hop> hops;
        End end;
        std::size_t reached; // hops that got their request
    } cases[] = {
        {"https to http", {{On::tls}, {On::plain}}, End::refused, 1},
        {"https to https", {{On::tls}, {On::tls}}, End::arrives, 2},
        {"https to http with the scheme in capitals",
         {{On::tls}, {On::plain, Named::capital_scheme}},
         End::refused,
         1},
        {"https to a scheme-relative address stays https",
         {{On::tls}, {On::tls, Named::scheme_relative}},
         End::arrives,
         2},
        // Not a downgrade: the plain server only sees a handshake it cannot answer.
        {"https to a scheme-relative address of the plain server stays https",
         {{On::tls}, {On::plain, Named::scheme_relative}},
         End::no_tls,
         1},
        {"https to a path stays https", {{On::tls}, {On::tls, Named::path}}, End::arrives, 2},
        {"http to http", {{On::plain}, {On::plain}}, End::arrives, 2},
        {"http to a scheme-relative address stays http",
         {{On::plain}, {On::plain, Named::scheme_relative}},
         End::arrives,
         2},
        {"http to https", {{On::plain}, {On::tls}}, End::arrives, 2},
        {"http to https to http", {{On::plain}, {On::tls}, {On::plain}}, End::refused, 2},
        {"http to https, a path on it, then http",
         {{On::plain}, {On::tls}, {On::tls, Named::path}, {On::plain}},
         End::refused,
         3},
    };
    // One agent for all, so that a refusal cannot linger into the next request.
    Agent agent = direct(trusting());
    const int statuses[] = {301, 302, 303, 307, 308};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        auto server = [&](On on) -> TestServer & { return on == On::tls ? tls_ : server_; };
        auto path = [&](std::size_t hop) {
            return "/case" + std::to_string(i) + "/" + std::to_string(hop);
        };
        std::vector<std::string> urls;
        for (std::size_t hop = 0; hop < c.hops.size(); ++hop)
            urls.push_back(server(c.hops[hop].on).url(path(hop)));
        for (std::size_t hop = 0; hop + 1 < c.hops.size(); ++hop) {
            const Hop &next = c.hops[hop + 1];
            std::string location = urls[hop + 1];
            const std::size_t authority = location.find("//");
            if (next.named == Named::capital_scheme)
                std::transform(location.begin(), location.begin() + authority, location.begin(),
                               [](unsigned char ch) { return std::toupper(ch); });
            else if (next.named == Named::scheme_relative)
                location.erase(0, authority);
            else if (next.named == Named::path)
                location = path(hop + 1);
            server(c.hops[hop].on)
                .on(path(hop), Reply::redirect(location, statuses[(i + hop) % 5]));
        }
        server(c.hops.back().on).on(path(c.hops.size() - 1), Reply::text("arrived"));

        auto response = agent.get(urls[0]);
        for (std::size_t hop = 0; hop < c.hops.size(); ++hop)
            EXPECT_EQ(server(c.hops[hop].on).count(path(hop)), hop < c.reached ? 1u : 0u) << hop;
        if (response) {
            EXPECT_EQ(c.end, End::arrives) << "a redirect that should end it was followed";
            EXPECT_EQ(response->status(), 200);
            EXPECT_EQ(response->read_text().value_or("read failed"), "arrived");
        } else if (c.end == End::arrives) {
            ADD_FAILURE() << response.error().text;
        } else {
            EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
            const std::string refused =
                "refused a redirect from https to plain http (" + urls[c.reached] + ")";
            if (c.end == End::refused)
                EXPECT_EQ(response.error().text, refused);
            else
                EXPECT_NE(response.error().text, refused);
        }
    }
}

// A redirect answer with a body of `size` bytes to `location`, sent in one piece.
std::string redirect_with_body(std::string_view location, std::size_t size) {
    return "HTTP/1.1 302 Found\r\nLocation: " + std::string(location) +
           "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'r');
}

// Answers as a server may write them, read as curl reads them: the status and
// the redirect the agent acts on are curl's, however odd the bytes, and a
// redirect's body never reaches the caller. In an answer, {plain} is an address
// on the plain server; {https} and {path} name the target on the raw TLS
// server, which answers 200 "arrived" unless the case says otherwise; {raw},
// {localhost} and {other} are the raw server by its address, by another host
// name, and a second raw server on another port, each to be followed by a path
// such as {prefix}/arrived.
TEST_F(TlsAgentTest, RedirectsAndStatusesAreReadAsCurlReadsTheHead) {
    RawTlsServer raw(local_.cert_file, local_.key_file);
    RawTlsServer other(local_.cert_file, local_.key_file);
    enum class Kind { answer, status_failure, refused, transport };
    struct Outcome {
        Kind kind;
        long status;
        std::string body;
        bool arrived;     // the https target got its request
        std::string text; // of a transport failure, when it matters
    };
    const auto arrives = [] { return Outcome{Kind::answer, 200, "arrived", true, ""}; };
    const auto answer = [](long status, std::string body) {
        return Outcome{Kind::answer, status, std::move(body), false, ""};
    };
    const auto fails_with = [](long status) {
        return Outcome{Kind::status_failure, status, "", false, ""};
    };
    const auto transport_failure = [](std::string text) {
        return Outcome{Kind::transport, 0, "", false, std::move(text)};
    };
    const Outcome refused{Kind::refused, 0, "", false, ""};
    const Outcome transport = transport_failure("");
    const std::string to_plain = "Location: {plain}\r\nContent-Length: 0\r\n\r\n";
    const std::string to_https = "Location: {https}\r\nContent-Length: 0\r\n\r\n";
    const std::string arrived = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived";
    constexpr std::size_t kKiB = 1024;
    std::string chunked = "HTTP/1.1 302 Found\r\nLocation: {https}\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 16; ++i)
        chunked += "10000\r\n" + std::string(64 * kKiB, 'c') + "\r\n";
    chunked += "0\r\n\r\n";
    using Added = std::pair<std::string, std::string>;
    const std::string auth = "Basic dXNlcjpzZWNyZXQ=";
    const struct {
        const char *name;
        std::string answer;
        Outcome outcome;
        // More answers of the raw server, each by its path under the case's prefix;
        // each of them must be asked once.
        std::vector<std::pair<std::string, std::string>> also = {};
        RawTlsServer::Then then = RawTlsServer::Then::serve_on;
        // The request's added header, and what the target saw of it.
        std::optional<std::pair<std::string, std::string>> header = std::nullopt;
        std::optional<std::string> seen = std::nullopt;
        std::string target = "";
    } cases[] = {
        // Status lines.
        {"two spaces before the status", "HTTP/1.1  302 Found\r\n" + to_plain, refused},
        {"three spaces before the status", "HTTP/1.1   302 Found\r\n" + to_plain, refused},
        {"no reason phrase", "HTTP/1.1 302\r\n" + to_plain, refused},
        {"no space before the reason phrase", "HTTP/1.1 302Found\r\n" + to_plain, refused},
        {"HTTP/1.0", "HTTP/1.0 302 Found\r\n" + to_plain, refused},
        {"an HTTP/2 status line", "HTTP/2 302\r\n" + to_plain, refused},
        {"two spaces before 404", "HTTP/1.1  404 Not Found\r\nContent-Length: 0\r\n\r\n",
         fails_with(404)},
        {"two spaces before 200", "HTTP/1.1  200 OK\r\nContent-Length: 4\r\n\r\nfine",
         answer(200, "fine")},
        {"a status line in lower case, which curl reads as 200",
         "http/1.1 302 Found\r\nLocation: {plain}\r\nContent-Length: 5\r\n\r\nmoved",
         answer(200, "moved")},
        {"a tab after the version", "HTTP/1.1\t302 Found\r\n" + to_plain, transport},
        {"a space before the version", " HTTP/1.1 302 Found\r\n" + to_plain, transport},
        {"a four-digit status", "HTTP/1.1 3020 Found\r\n" + to_plain, transport},
        // Header lines.
        {"a header line like a status line after Location",
         "HTTP/1.1 302 Found\r\nLocation: {plain}\r\nHTTP/1.1 200 OK: y\r\n"
         "Content-Length: 0\r\n\r\n",
         refused},
        {"a header line like a status line before Location",
         "HTTP/1.1 302 Found\r\nHTTP/1.1 200 OK: y\r\n" + to_plain, refused},
        {"Location in mixed case without a space",
         "HTTP/1.1 302 Found\r\nlOcAtIoN:{plain}\r\n"
         "Content-Length: 0\r\n\r\n",
         refused},
        {"lines ended by LF alone", "HTTP/1.1 302 Found\nLocation: {plain}\nContent-Length: 0\n\n",
         refused},
        {"a head ended by a line that starts with CR",
         "HTTP/1.1 302 Found\r\nLocation: {plain}\r\nContent-Length: 0\r\n\rX\r\n", refused},
        {"a 100 Continue head before the redirect",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\n" + to_plain, refused},
        {"a Location in an informational head",
         "HTTP/1.1 103 Early Hints\r\nLocation: {plain}\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
         answer(200, "hi")},
        {"two Locations, the first to http",
         "HTTP/1.1 302 Found\r\nLocation: {plain}\r\n" + to_https, refused},
        {"two Locations, the first to https",
         "HTTP/1.1 302 Found\r\nLocation: {https}\r\n" + to_plain, arrives()},
        {"an https Location ending in a form feed",
         "HTTP/1.1 302 Found\r\nLocation: {https}\f\r\nContent-Length: 0\r\n\r\n", arrives()},
        {"an empty Location (a form feed alone) before an https one",
         "HTTP/1.1 302 Found\r\nLocation: \f\r\n" + to_https, arrives()},
        {"an https Location after a vertical tab and a form feed",
         "HTTP/1.1 302 Found\r\nLocation:\v\f{https}\v\r\nContent-Length: 0\r\n\r\n", arrives()},
        {"a CR between the colon and an https Location",
         "HTTP/1.1 302 Found\r\nLocation: \r{https}\r\nContent-Length: 0\r\n\r\n", arrives()},
        {"an https Location that a CR ends",
         "HTTP/1.1 302 Found\r\nLocation: {https}\rhttp://x\r\nContent-Length: 0\r\n\r\n",
         arrives()},
        {"a path with spaces around it",
         "HTTP/1.1 301 Moved\r\nLocation: \t {path} \t\r\nContent-Length: 0\r\n\r\n", arrives()},
        {"a Location folded onto the next line, which curl does not follow",
         "HTTP/1.1 302 Found\r\nLocation:\r\n {plain}\r\nContent-Length: 0\r\n\r\n",
         answer(302, "")},
        {"Location without a colon",
         "HTTP/1.1 302 Found\r\nLocation {plain}\r\n"
         "Content-Length: 0\r\n\r\n",
         answer(302, "")},
        {"Location with a space before the colon",
         "HTTP/1.1 302 Found\r\nLocation : {plain}\r\nContent-Length: 0\r\n\r\n", answer(302, "")},
        // The range of redirect statuses.
        {"300 with a Location", "HTTP/1.1 300 Multiple Choices\r\n" + to_plain, refused},
        {"398 with a Location, whose own body is dropped",
         "HTTP/1.1 398 Odd\r\nLocation: {https}\r\nContent-Length: 5\r\n\r\nmoved", arrives()},
        {"399 with a Location is not followed, and fails without the body curl dropped",
         "HTTP/1.1 399 Odd\r\nLocation: {https}\r\nContent-Length: 5\r\n\r\nmoved",
         transport_failure("the server answered with status 399 and a Location; such an answer "
                           "is not followed, and its body was dropped")},
        {"a Location that cannot be read",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:99999/x\r\nContent-Length: 0\r\n\r\n",
         transport_failure("refused a redirect from https to an unreadable address "
                           "(http://127.0.0.1:99999/x)")},
        {"300 without a Location keeps its body",
         "HTTP/1.1 300 Multiple Choices\r\nContent-Length: 7\r\n\r\nchoices",
         answer(300, "choices")},
        {"302 without a Location keeps a body of 300 KiB",
         "HTTP/1.1 302 Found\r\nContent-Length: 307200\r\n\r\n" + std::string(300 * kKiB, 'b'),
         answer(302, std::string(300 * kKiB, 'b'))},
        // Whatever a redirect's body, it is dropped and the redirect followed.
        {"a redirect with no body", "HTTP/1.1 302 Found\r\n" + to_https, arrives()},
        {"a redirect with a body of 300 KiB", redirect_with_body("{https}", 300 * kKiB), arrives()},
        {"a redirect with a body of 10 MiB", redirect_with_body("{https}", 10240 * kKiB),
         arrives()},
        {"a redirect with a chunked body of 1 MiB", chunked, arrives()},
        {.name = "a redirect that closes its connection after the head",
         .answer = "HTTP/1.1 302 Found\r\nLocation: {https}\r\nConnection: close\r\n"
                   "Content-Length: 1000\r\n\r\n",
         .outcome = arrives(),
         .then = RawTlsServer::Then::close},
        {.name = "a redirect whose body a server cuts short by closing",
         .answer = "HTTP/1.1 302 Found\r\nLocation: {https}\r\nContent-Length: 1000\r\n\r\n" +
                   std::string(100, 'r'),
         .outcome = arrives(),
         .then = RawTlsServer::Then::close},
        {"https to http with a body of 300 KiB", redirect_with_body("{plain}", 300 * kKiB),
         refused},
        {.name = "five redirects, each with a body of 300 KiB",
         .answer = redirect_with_body("{prefix}/1", 300 * kKiB),
         .outcome = transport_failure("Maximum (4) redirects followed"),
         .also = {{"/1", redirect_with_body("{prefix}/2", 300 * kKiB)},
                  {"/2", redirect_with_body("{prefix}/3", 300 * kKiB)},
                  {"/3", redirect_with_body("{prefix}/4", 300 * kKiB)},
                  {"/4", redirect_with_body("{https}", 300 * kKiB)}}},
        // The added header goes with every hop, but for an Authorization or a
        // Cookie, which go only to the scheme, host and port of the first request.
        {.name = "Range through a redirect with a body of 300 KiB, to another host",
         .answer = redirect_with_body("{localhost}{prefix}/arrived", 300 * kKiB),
         .outcome = {Kind::answer, 206, "ived", true, ""},
         .header = Added{"Range", "bytes=3-"},
         .seen = "bytes=3-",
         .target = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-6/7\r\n"
                   "Content-Length: 4\r\n\r\nived"},
        {.name = "Authorization to a path on the same host",
         .answer = "HTTP/1.1 302 Found\r\nLocation: {path}\r\nContent-Length: 0\r\n\r\n",
         .outcome = arrives(),
         .header = Added{"Authorization", auth},
         .seen = auth},
        {.name = "Authorization to the same host by its whole address",
         .answer = redirect_with_body("{https}", 300 * kKiB),
         .outcome = arrives(),
         .header = Added{"Authorization", auth},
         .seen = auth},
        {.name = "Authorization to another host name",
         .answer = redirect_with_body("{localhost}{prefix}/arrived", 10),
         .outcome = arrives(),
         .header = Added{"Authorization", auth}},
        {.name = "Authorization to another port",
         .answer = redirect_with_body("{other}{prefix}/arrived", 10),
         .outcome = arrives(),
         .header = Added{"Authorization", auth}},
        {.name = "Authorization back on the first host after another host",
         .answer = redirect_with_body("{localhost}{prefix}/1", 10),
         .outcome = arrives(),
         .also = {{"/1", redirect_with_body("{raw}{prefix}/arrived", 10)}},
         .header = Added{"Authorization", auth},
         .seen = auth},
        {.name = "a Cookie to the same host",
         .answer = redirect_with_body("{https}", 10),
         .outcome = arrives(),
         .header = Added{"cookie", "session=1"},
         .seen = "session=1"},
        {.name = "a Cookie to another host name",
         .answer = redirect_with_body("{localhost}{prefix}/arrived", 10),
         .outcome = arrives(),
         .header = Added{"cookie", "session=1"}},
    };
    const auto replace_all = [](std::string text, std::string_view from, const std::string &to) {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
        return text;
    };
    // A lambda, so that a failed assertion ends only its case.
    const auto check = [](std::expected<Response, HttpFailure> &response, const Outcome &outcome,
                          const std::string &plain) {
        switch (outcome.kind) {
        case Kind::answer:
            ASSERT_TRUE(response) << response.error().text;
            EXPECT_EQ(response->status(), outcome.status);
            {
                const std::string body = response->read_text().value_or("read failed");
                EXPECT_TRUE(body == outcome.body)
                    << body.size() << " bytes: " << body.substr(0, 40);
            }
            break;
        case Kind::status_failure:
            ASSERT_FALSE(response) << "status " << response->status();
            EXPECT_EQ(response.error().kind, HttpFailure::Kind::status);
            EXPECT_EQ(response.error().status, outcome.status);
            break;
        case Kind::refused:
            ASSERT_FALSE(response) << "status " << response->status();
            EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
            EXPECT_EQ(response.error().text,
                      "refused a redirect from https to plain http (" + plain + ")");
            break;
        case Kind::transport:
            ASSERT_FALSE(response) << "status " << response->status();
            EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
            EXPECT_FALSE(response.error().text.empty());
            if (!outcome.text.empty()) {
                EXPECT_EQ(response.error().text, outcome.text);
            }
            break;
        }
    };
    // One agent for all, so that nothing of one case can linger into the next.
    Agent agent = direct(trusting());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string prefix = "/raw" + std::to_string(i);
        const std::string plain = server_.url(prefix + "/plain");
        const auto fill = [&](std::string text) {
            text = replace_all(std::move(text), "{https}", "{raw}{prefix}/arrived");
            text = replace_all(std::move(text), "{path}", "{prefix}/arrived");
            text = replace_all(std::move(text), "{raw}", raw.url(""));
            text = replace_all(std::move(text), "{localhost}",
                               "https://localhost:" + std::to_string(raw.port()));
            text = replace_all(std::move(text), "{other}", other.url(""));
            text = replace_all(std::move(text), "{prefix}", prefix);
            return replace_all(std::move(text), "{plain}", plain);
        };
        raw.on(prefix + "/start", fill(c.answer), c.then);
        for (const auto &[path, answer] : c.also)
            raw.on(prefix + path, fill(answer));
        const std::string target = c.target.empty() ? arrived : c.target;
        raw.on(prefix + "/arrived", target);
        other.on(prefix + "/arrived", target);
        server_.on(prefix + "/plain", Reply::text("over http"));

        auto response = agent.get(raw.url(prefix + "/start"), c.header);
        check(response, c.outcome, plain);
        EXPECT_EQ(raw.count(prefix + "/start"), 1u);
        for (const auto &[path, answer] : c.also)
            EXPECT_EQ(raw.count(prefix + path), 1u) << path;
        const std::string at = prefix + "/arrived";
        EXPECT_EQ(raw.count(at) + other.count(at), c.outcome.arrived ? 1u : 0u);
        EXPECT_EQ(server_.count(prefix + "/plain"), 0u) << "the plain server got a request";
        if (c.header) {
            std::vector<LoggedRequest> log = raw.requests();
            const std::vector<LoggedRequest> more = other.requests();
            log.insert(log.end(), more.begin(), more.end());
            for (const LoggedRequest &request : log) {
                if (request.path == prefix + "/start") {
                    EXPECT_EQ(request.header(c.header->first), c.header->second);
                } else if (request.path == at) {
                    EXPECT_EQ(request.header(c.header->first), c.seen);
                }
            }
        }
    }
}

TEST_F(TlsAgentTest, ARedirectFromHttpsToHttpIsRefusedThroughAProxyToo) {
    ConnectProxy proxy;
    server_.on("/up", Reply::redirect(tls_.url("/secure")));
    tls_.on("/secure", Reply::redirect(server_.url("/plain")));
    server_.on("/plain", Reply::text("over http"));
    ScopedEnv upper("HTTPS_PROXY", proxy.address());
    Agent agent = engine::make_agent(trusting(), no_registry_);
    auto response = agent.get(server_.url("/up"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
    EXPECT_EQ(response.error().text,
              "refused a redirect from https to plain http (" + server_.url("/plain") + ")");

    // The plain request goes through the proxy as such, the https one as a tunnel.
    const auto log = proxy.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, server_.url("/up"));
    EXPECT_EQ(log[1].method, "CONNECT");
    EXPECT_EQ(log[1].target, "127.0.0.1:" + std::to_string(tls_.port()));
    EXPECT_EQ(tls_.count("/secure"), 1u);
    EXPECT_EQ(server_.count("/plain"), 0u);
}

TEST_F(TlsAgentTest, HttpsThroughAConnectProxyWithBasicAuthorization) {
    ConnectProxy proxy("user", "secret");
    // Not 200, so that the tunnel's own answer cannot pass for the server's.
    tls_.on("/secure", Reply::text("tunnelled", 203));
    ScopedEnv upper("HTTPS_PROXY", proxy.address());
    Agent agent = engine::make_agent(trusting(), no_registry_);
    auto response = agent.get(tls_.url("/secure"));
    ASSERT_TRUE(response) << response.error().text;
    EXPECT_EQ(response->status(), 203);
    EXPECT_EQ(response->read_text().value_or("read failed"), "tunnelled");

    const auto log = proxy.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "CONNECT");
    EXPECT_EQ(log[0].target, "127.0.0.1:" + std::to_string(tls_.port()));
    EXPECT_EQ(log[0].header("User-Agent"), "TalvoranSetup/1.0.1");
    EXPECT_EQ(log[0].header("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
    ASSERT_EQ(tls_.count("/secure"), 1u);
    EXPECT_FALSE(tls_.requests()[0].header("Proxy-Authorization").has_value())
        << "the credentials stay with the proxy";
}

TEST_F(TlsAgentTest, AProxyThatRefusesTheTunnelFailsTheRequest) {
    ConnectProxy proxy("user", "secret");
    tls_.on("/secure", Reply::text("tunnelled"));
    ScopedEnv upper("HTTPS_PROXY", "http://user:wrong@127.0.0.1:" + std::to_string(proxy.port()));
    Agent agent = engine::make_agent(trusting(), no_registry_);
    auto response = agent.get(tls_.url("/secure"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::Kind::transport);
    EXPECT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(tls_.requests().empty()) << "no direct connection instead";
}

} // namespace
