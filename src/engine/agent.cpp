// The agent on libcurl: one easy handle driven by its own multi handle, so that
// the caller pulls the body piece by piece and nothing is shared between agents.
#include "engine/agent.hpp"
#include "engine/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace engine {
namespace {

// Received bytes held for the reader; above this the transfer pauses until
// the reader has taken them.
constexpr std::size_t kBufferHigh = 256 * 1024;
// Longest single wait for the socket; curl shortens it to its own timers.
constexpr int kPollMillis = 1000;

bool global_init_ok() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

HttpFailure transport_failure(std::string text) {
    return HttpFailure{HttpFailure::Kind::transport, 0, std::move(text)};
}

HttpFailure status_failure(long status) {
    return HttpFailure{HttpFailure::Kind::status, status,
                       "the server answered with status " + std::to_string(status)};
}

// A header name is a token; neither part may break the request's lines.
bool valid_header(const std::pair<std::string, std::string> &header) {
    const auto &[name, value] = header;
    if (name.empty())
        return false;
    for (char c : name)
        if (c <= ' ' || c == ':' || c == 0x7F)
            return false;
    return value.find_first_of("\r\n") == std::string::npos;
}

// One part of a parsed URL, as curl normalises it; empty when it has none.
std::string url_part(CURLU *url, CURLUPart what) {
    char *part = nullptr;
    if (curl_url_get(url, what, &part, 0) != CURLUE_OK)
        return {};
    std::string text(part);
    curl_free(part);
    return text;
}

// Why a redirect from `current` to `location` is refused: once on https,
// nothing may go on in the clear. The target is resolved as curl resolves it
// to follow, so relative and scheme-relative forms keep the current scheme.
std::optional<std::string> downgrade_refusal(const char *current, const std::string &location) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url)
        return "out of memory";
    if (current == nullptr || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
        url_part(url.get(), CURLUPART_SCHEME) != "https")
        return std::nullopt;
    // A target that cannot be read is refused too rather than left to curl.
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                     CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK)
        return "refused a redirect from https to an unreadable address (" + location + ")";
    const std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
    if (scheme == "https")
        return std::nullopt;
    return "refused a redirect from https to " + (scheme == "http" ? "plain http" : scheme) + " (" +
           url_part(url.get(), CURLUPART_URL) + ")";
}

} // namespace

struct Agent::Connection {
    CURLM *multi = nullptr;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    // Set when the client could not be made: every request fails with it.
    std::string setup_error;

    std::uint64_t transfer = 0;
    bool attached = false; // the easy handle is in the multi handle
    bool done = false;
    CURLcode result = CURLE_OK;
    std::string failure; // text of a failed transfer
    std::string refusal; // why the header callback ended the transfer
    bool paused = false;
    std::string buffer;
    std::size_t buffer_pos = 0;

    // The head being received.
    long head_status = 0;
    std::string head_location; // the first non-empty one, which curl follows
    bool final_head = false;
    long final_status = 0;

    char error[CURL_ERROR_SIZE] = {};

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    ~Connection() {
        detach();
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }

    void detach() {
        if (attached) {
            curl_multi_remove_handle(multi, easy);
            attached = false;
        }
    }

    // Ends the current transfer, finished or not, and gets ready for the next.
    void begin_transfer() {
        detach();
        ++transfer;
        done = false;
        result = CURLE_OK;
        failure.clear();
        refusal.clear();
        paused = false;
        buffer.clear();
        buffer_pos = 0;
        head_status = 0;
        head_location.clear();
        final_head = false;
        final_status = 0;
        error[0] = '\0';
    }

    void finish(CURLcode code) {
        done = true;
        result = code;
        if (code != CURLE_OK && !refusal.empty())
            failure = refusal;
        else if (code != CURLE_OK)
            failure = error[0] != '\0' ? std::string(error) : curl_easy_strerror(code);
        detach();
    }

    void perform() {
        int running = 0;
        const CURLMcode code = curl_multi_perform(multi, &running);
        if (code != CURLM_OK) {
            done = true;
            result = CURLE_FAILED_INIT;
            failure = curl_multi_strerror(code);
            detach();
            return;
        }
        int queued = 0;
        while (CURLMsg *message = curl_multi_info_read(multi, &queued))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                finish(message->data.result);
    }

    void wait() { curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr); }

    bool has_bytes() const { return buffer_pos < buffer.size(); }

    static std::size_t on_body(char *data, std::size_t size, std::size_t count, void *user) {
        auto *self = static_cast<Connection *>(user);
        const std::size_t length = size * count;
        if (self->buffer.size() - self->buffer_pos >= kBufferHigh) {
            // curl keeps these bytes and hands them over again after the unpause.
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->buffer.append(data, length);
        return length;
    }

    static std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
        auto *self = static_cast<Connection *>(user);
        const std::size_t length = size * count;
        if (self->final_head)
            return length; // trailers
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            const std::size_t space = line.find(' ');
            long status = 0;
            if (space != std::string_view::npos)
                for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i)
                    if (line[i] >= '0' && line[i] <= '9')
                        status = status * 10 + (line[i] - '0');
            self->head_status = status;
            self->head_location.clear();
        } else if (line.size() > 9 && equals_ignoring_case(line.substr(0, 9), "location:")) {
            const std::size_t begin = line.find_first_not_of(" \t\r\n", 9);
            if (self->head_location.empty() && begin != std::string_view::npos)
                self->head_location =
                    line.substr(begin, line.find_last_not_of(" \t\r\n") + 1 - begin);
        } else if (line == "\r\n" || line == "\n") {
            // The end of a head: it is the final one unless it is informational
            // or a redirect that curl goes on to follow (or refuses as one too many).
            const long status = self->head_status;
            const bool informational = status >= 100 && status < 200;
            const bool redirect = status >= 300 && status < 400 && !self->head_location.empty();
            if (!informational && !redirect) {
                self->final_head = true;
                self->final_status = status;
            } else if (redirect) {
                // Checked before curl follows, so that a refused target gets no
                // request; until then the effective URL is this head's own.
                char *current = nullptr;
                curl_easy_getinfo(self->easy, CURLINFO_EFFECTIVE_URL, &current);
                if (auto why = downgrade_refusal(current, self->head_location)) {
                    self->refusal = std::move(*why);
                    return 0;
                }
            }
        }
        return length;
    }
};

Agent::Agent(AgentSettings settings, std::optional<ProxyAddress> proxy)
    : settings_(std::move(settings)), proxy_(std::move(proxy)),
      connection_(std::make_shared<Connection>()) {
    Connection &c = *connection_;
    if (!global_init_ok()) {
        c.setup_error = "the HTTP client library could not be initialised";
        return;
    }
    c.multi = curl_multi_init();
    c.easy = curl_easy_init();
    if (c.multi == nullptr || c.easy == nullptr) {
        c.setup_error = "the HTTP client could not be created";
        return;
    }
    curl_multi_setopt(c.multi, CURLMOPT_MAXCONNECTS, 100L);

    CURL *e = c.easy;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c.error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Connection::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Connection::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &c);

    const char *protocols = settings_.https_only ? "https" : "http,https";
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count() * 1000));
    // The read time-out: less than one byte per second over that time ends it.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.read_timeout.count()));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings_.max_redirects);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);

    curl_easy_setopt(e, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // The bundle file gives way to the test's own; the system folder of roots stays.
    if (settings_.extra_ca_file)
        curl_easy_setopt(e, CURLOPT_CAINFO, settings_.extra_ca_file->c_str());

    // Set in every case, so that curl reads no proxy variable of its own.
    std::string proxy_url;
    if (proxy_ && proxy_->kind == ProxyAddress::Kind::http) {
        proxy_url = "http://" + proxy_->host + ":" + std::to_string(proxy_->port);
        curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        if (proxy_->user && proxy_->password) {
            curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy_->user->c_str());
            curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy_->password->c_str());
            curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        }
    }
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // The tunnel's own answer is not the server's head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

Agent::Agent(Agent &&) noexcept = default;
Agent &Agent::operator=(Agent &&) noexcept = default;
Agent::~Agent() = default;

std::expected<Response, HttpFailure>
Agent::get(std::string_view url, std::optional<std::pair<std::string, std::string>> header) {
    if (!connection_)
        return std::unexpected(transport_failure("the agent was moved away"));
    Connection &c = *connection_;
    if (!c.setup_error.empty())
        return std::unexpected(transport_failure(c.setup_error));
    if (proxy_ && proxy_->kind == ProxyAddress::Kind::socks)
        return std::unexpected(transport_failure("SOCKS proxies are not supported (" +
                                                 proxy_->scheme + "://" + proxy_->host + ":" +
                                                 std::to_string(proxy_->port) + ")"));
    if (header && !valid_header(*header))
        return std::unexpected(transport_failure("invalid request header: " + header->first));

    c.begin_transfer();
    curl_slist_free_all(c.headers);
    c.headers = nullptr;
    // curl adds "Proxy-Connection: Keep-Alive" to a plain request through an
    // HTTP proxy by itself; the name without a value keeps it out.
    std::vector<std::string> lines = {"Accept: */*", "Proxy-Connection:"};
    if (header) {
        // "Name;" is curl's form of a header with an empty value.
        const auto &[name, value] = *header;
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    for (const std::string &line : lines) {
        curl_slist *more = curl_slist_append(c.headers, line.c_str());
        if (more == nullptr) {
            curl_slist_free_all(c.headers);
            c.headers = nullptr;
            return std::unexpected(transport_failure("out of memory"));
        }
        c.headers = more;
    }

    const std::string url_text(url);
    curl_easy_setopt(c.easy, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(c.easy, CURLOPT_HTTPHEADER, c.headers);
    if (const CURLMcode code = curl_multi_add_handle(c.multi, c.easy); code != CURLM_OK)
        return std::unexpected(transport_failure(curl_multi_strerror(code)));
    c.attached = true;

    while (true) {
        c.perform();
        if (c.final_head) {
            if (const long status = c.final_status; status >= 400) {
                c.begin_transfer(); // the body of a refusal is not read
                return std::unexpected(status_failure(status));
            }
            return Response(connection_, c.final_status);
        }
        if (c.done) {
            if (c.result != CURLE_OK)
                return std::unexpected(transport_failure(c.failure));
            long status = 0;
            curl_easy_getinfo(c.easy, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 400)
                return std::unexpected(status_failure(status));
            return Response(connection_, status);
        }
        c.wait();
    }
}

Response::Response(std::shared_ptr<Agent::Connection> connection, long status)
    : connection_(std::move(connection)), transfer_(connection_->transfer), status_(status) {}

Response::Response(Response &&other) noexcept
    : connection_(std::move(other.connection_)), transfer_(other.transfer_),
      status_(other.status_) {}

Response &Response::operator=(Response &&other) noexcept {
    if (this != &other) {
        release();
        connection_ = std::move(other.connection_);
        transfer_ = other.transfer_;
        status_ = other.status_;
    }
    return *this;
}

Response::~Response() {
    release();
}

void Response::release() {
    // An unread rest of the body is dropped together with its connection.
    if (connection_ && connection_->transfer == transfer_)
        connection_->begin_transfer();
    connection_.reset();
}

platform::IoResult<std::size_t> Response::read(std::span<char> buffer) {
    if (!connection_ || connection_->transfer != transfer_)
        return std::unexpected(
            platform::io_error_message("the response was ended by a newer request of its agent"));
    Agent::Connection &c = *connection_;
    if (buffer.empty())
        return 0;
    while (true) {
        if (c.has_bytes()) {
            const std::size_t n = std::min(buffer.size(), c.buffer.size() - c.buffer_pos);
            std::memcpy(buffer.data(), c.buffer.data() + c.buffer_pos, n);
            c.buffer_pos += n;
            if (c.buffer_pos == c.buffer.size()) {
                c.buffer.clear();
                c.buffer_pos = 0;
            }
            return n;
        }
        if (c.done) {
            if (c.result == CURLE_OK)
                return 0;
            return std::unexpected(platform::io_error_message(c.failure));
        }
        if (c.paused) {
            c.paused = false;
            curl_easy_pause(c.easy, CURLPAUSE_CONT);
            continue;
        }
        c.perform();
        if (!c.has_bytes() && !c.done)
            c.wait();
    }
}

platform::IoResult<std::string> Response::read_text(std::size_t limit) {
    // One byte past the limit tells a longer body from one that fits exactly.
    const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    constexpr std::size_t kChunk = 64 * 1024;
    std::string bytes;
    while (bytes.size() < cap) {
        const std::size_t old = bytes.size();
        const std::size_t want = std::min(kChunk, cap - old);
        bytes.resize(old + want);
        auto n = read(std::span<char>(bytes.data() + old, want));
        if (!n)
            return std::unexpected(std::move(n.error()));
        bytes.resize(old + *n);
        if (*n == 0)
            break;
    }
    if (bytes.size() > limit)
        return std::unexpected(platform::io_error_message("the response body is longer than " +
                                                          std::to_string(limit) + " bytes"));
    return utf8_lossy(bytes);
}

Agent make_agent() {
    return make_agent(AgentSettings{}, platform::system_registry());
}

Agent make_agent(const AgentSettings &settings, const platform::Registry &registry) {
    return Agent(settings, decide_proxy(read_proxy_inputs(registry)));
}

} // namespace engine
