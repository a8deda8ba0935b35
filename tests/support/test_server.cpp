/*
 * Implements Reply's builders and TestServer on cpp-httplib. start binds a loopback port, runs the
 * listen loop on its own thread and waits until it runs, and every GET goes to handle. handle logs
 * the request and picks the route's handler, passing the count of earlier requests to that path as
 * the attempt. It then turns the Reply into a status, headers, and either an empty body or a
 * content provider that streams the chosen byte range in chunks. Every wait shares the stopping
 * flag and its condition variable, so stop() cuts short head delays, stalls, gate holds and pacing
 * before joining the thread.
 */
#include "support/test_server.hpp"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testing_support {

Reply Reply::text(std::string body, int status) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    return reply;
}

Reply Reply::file(std::string content) {
    Reply reply;
    reply.body = std::move(content);
    reply.ranges = true;
    return reply;
}

Reply Reply::status_code(int status) {
    Reply reply;
    reply.status = status;
    return reply;
}

Reply Reply::redirect(std::string location, int status) {
    Reply reply;
    reply.status = status;
    reply.headers.push_back({"Location", std::move(location)});
    return reply;
}

// The chaining methods work only on rvalues and move the Reply out, so
// Reply::file(data).dropping_after(100) builds one value without copies.
Reply &&Reply::ignoring_ranges() && {
    ranges = false;
    return std::move(*this);
}

Reply &&Reply::dropping_after(std::size_t bytes) && {
    drop_after = bytes;
    return std::move(*this);
}

Reply &&Reply::notifying_drop(std::function<void()> call) && {
    on_drop = std::move(call);
    return std::move(*this);
}

// Shares stall_after with stalling(), so the last call sets the offset; a non-null hold makes the
// provider wait on the gate instead of the timer.
Reply &&Reply::holding(std::shared_ptr<Gate> gate, std::size_t after_bytes) && {
    hold = std::move(gate);
    stall_after = after_bytes;
    return std::move(*this);
}

Reply &&Reply::stalling(std::chrono::milliseconds time, std::size_t after_bytes) && {
    stall = time;
    stall_after = after_bytes;
    return std::move(*this);
}

Reply &&Reply::pacing(std::size_t bytes_per_second) && {
    rate = bytes_per_second;
    return std::move(*this);
}

Reply &&Reply::delaying_head(std::chrono::milliseconds time) && {
    head_delay = time;
    return std::move(*this);
}

Reply &&Reply::with_header(std::string name, std::string value) && {
    headers.push_back({std::move(name), std::move(value)});
    return std::move(*this);
}

namespace {

constexpr std::size_t kChunk = 64 * 1024;

struct Range {
    std::size_t first = 0;
    std::optional<std::size_t> last;
};

// "bytes=N-" or "bytes=N-M"; other forms are ignored, as a server may.
std::optional<Range> parse_range(std::string_view value) {
    if (!value.starts_with("bytes="))
        return std::nullopt;
    // Skips the six characters of "bytes=".
    value.remove_prefix(6);
    const std::size_t dash = value.find('-');
    // dash == 0 rejects suffix forms such as bytes=-500, which are then answered as if no Range
    // was sent.
    if (dash == std::string_view::npos || dash == 0)
        return std::nullopt;
    auto number = [](std::string_view text) -> std::optional<std::size_t> {
        std::size_t n = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        // The number must use the whole text, so "10x" or an empty text fails, as does a value too
        // large for size_t.
        if (error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return n;
    };
    Range range;
    const auto first = number(value.substr(0, dash));
    if (!first)
        return std::nullopt;
    range.first = *first;
    // An empty last part, as in bytes=100-, leaves last unset, meaning up to the end;
    // bytes=200-100 is rejected as reversed.
    if (dash + 1 < value.size()) {
        range.last = number(value.substr(dash + 1));
        if (!range.last || *range.last < range.first)
            return std::nullopt;
    }
    return range;
}

} // namespace

struct TestServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    std::string scheme;
    std::uint16_t port = 0;

    // Guards stopping, routes and log, which handlers on httplib's threads and tests on their own
    // threads both touch.
    mutable std::mutex mutex;
    std::condition_variable stopping_changed;
    bool stopping = false;
    std::map<std::string, Handler, std::less<>> routes;
    std::vector<LoggedRequest> log;

    // False when the server stopped during the wait.
    bool wait(std::chrono::milliseconds time) {
        std::unique_lock lock(mutex);
        // The predicate form returns true when stopping became true, hence the negation; spurious
        // wakeups just wait again.
        return !stopping_changed.wait_for(lock, time, [&] { return stopping; });
    }

    // False when the server stopped before the gate opened.
    bool wait(Gate &gate) {
        // Gate has its own condition variable that stop() cannot signal, so this polls in 50 ms
        // slices and checks stopping between them.
        while (!gate.wait_for(std::chrono::milliseconds(50))) {
            std::lock_guard lock(mutex);
            if (stopping)
                return false;
        }
        return true;
    }

    void start(std::unique_ptr<httplib::Server> made, std::string made_scheme,
               std::uint16_t wanted_port = 0) {
        server = std::move(made);
        scheme = std::move(made_scheme);
        if (!server->is_valid())
            throw std::runtime_error("test server: TLS setup failed");
        // Idle keep-alive connections are closed after one second.
        server->set_keep_alive_timeout(1);
        // One catch-all GET pattern sends every path to handle, which does the exact-path lookup
        // itself, so unrouted requests are logged too.
        server->Get(".*", [this](const httplib::Request &request, httplib::Response &response) {
            handle(request, response);
        });
        // bind_to_any_port returns the chosen port or -1, while bind_to_port returns a bool, so a
        // fixed port maps to itself or -1.
        const int bound = wanted_port == 0 ? server->bind_to_any_port("127.0.0.1")
                          : server->bind_to_port("127.0.0.1", wanted_port) ? wanted_port
                                                                           : -1;
        if (bound <= 0)
            throw std::runtime_error("test server: cannot bind a loopback port");
        port = static_cast<std::uint16_t>(bound);
        // Captures the raw server pointer; the unique_ptr in Impl keeps the server alive until
        // stop() has joined this thread.
        thread = std::thread([s = server.get()] { s->listen_after_bind(); });
        // stop() only works once the loop runs; the socket already listens.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("test server: the listen loop did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex);
            // Set before server->stop(), so handlers blocked in a wait return false at once
            // instead of the join sitting out a whole stall.
            stopping = true;
        }
        stopping_changed.notify_all();
        if (server)
            server->stop();
        // joinable is false after the first join, so the destructor's stop() after an explicit
        // stop() does not join twice.
        if (thread.joinable())
            thread.join();
    }

    void handle(const httplib::Request &request, httplib::Response &response) {
        LoggedRequest entry{request.method, request.target, request.path, {}};
        for (const auto &[name, value] : request.headers)
            entry.headers.push_back({name, value});
        Handler handler;
        std::size_t attempt = 0;
        {
            std::lock_guard lock(mutex);
            // The attempt counts earlier logged requests to this path, unrouted ones included,
            // before this one is appended: 0 for the first request, 1 for the second.
            attempt = static_cast<std::size_t>(std::count_if(
                log.begin(), log.end(), [&](const auto &e) { return e.path == entry.path; }));
            log.push_back(entry);
            if (auto it = routes.find(entry.path); it != routes.end())
                handler = it->second;
        }
        Reply reply = handler ? handler(entry, attempt) : Reply::text("not found", 404);

        if (reply.head_delay.count() > 0 && !wait(reply.head_delay)) {
            // A stop during the head delay answers 503 with no body in place of the Reply.
            response.status = 503;
            return;
        }
        // httplib parsed the Range header for its own range answers; clear its
        // parse so that the Reply alone decides (ignore, 206, 416).
        const_cast<httplib::Request &>(request).ranges.clear();

        // Shared so the provider lambda, which httplib calls after handle returns, keeps the body
        // alive without copying it.
        auto body = std::make_shared<const std::string>(std::move(reply.body));
        std::size_t begin = 0;
        std::size_t length = body->size();
        response.status = reply.status;
        if (reply.ranges && request.has_header("Range")) {
            if (const auto range = parse_range(request.get_header_value("Range"))) {
                const std::string size = std::to_string(body->size());
                if (range->first >= body->size()) {
                    response.status = 416;
                    response.set_header("Content-Range", "bytes */" + size);
                    length = 0;
                } else {
                    begin = range->first;
                    // The last byte is clamped to the body's end: bytes=900-5000 on 1,000 bytes
                    // gives 900-999, so length is 100. A Range value that fails to parse leaves
                    // the whole body with reply.status.
                    const std::size_t last =
                        std::min(range->last.value_or(body->size() - 1), body->size() - 1);
                    length = last - begin + 1;
                    response.status = 206;
                    response.set_header("Content-Range", "bytes " + std::to_string(begin) + "-" +
                                                             std::to_string(last) + "/" + size);
                }
            }
        }

        std::string content_type = "application/octet-stream";
        // Content-Type is held back and passed to set_content or the provider as their content
        // type; every other header is set as given.
        for (const Header &h : reply.headers) {
            if (same_header_name(h.name, "Content-Type"))
                content_type = h.value;
            else
                response.set_header(h.name, h.value);
        }
        // 416 answers and empty bodies go out without a provider, so no stall, drop or pacing
        // applies to them.
        if (length == 0) {
            response.set_content("", content_type);
            return;
        }

        // Copied into locals so the provider captures plain values rather than the Reply, which
        // ends with this call.
        const std::size_t stall_after = reply.stall_after;
        const auto stall = reply.stall;
        const auto drop_after = reply.drop_after;
        const std::size_t rate = reply.rate;
        auto hold = reply.hold;
        auto on_drop = reply.on_drop;
        // Starts true when there is neither a timed stall nor a gate, so the stall branch never
        // runs; otherwise it flips once, shared by all provider calls.
        auto stalled = std::make_shared<bool>(stall.count() == 0 && !hold);
        response.set_content_provider(
            length, content_type,
            [this, body, begin, length, stall_after, stall, hold, drop_after, on_drop, rate,
             stalled](std::size_t offset, std::size_t, httplib::DataSink &sink) {
                // offset counts bytes of the chosen part already sent, so drop_after and
                // stall_after are measured from the range start, not the file start.
                if (drop_after && offset >= *drop_after) {
                    if (on_drop)
                        on_drop();
                    return false;
                }
                if (!*stalled && offset >= stall_after) {
                    *stalled = true;
                    // Returning false makes httplib abort the response, leaving the client short
                    // of the announced length.
                    if (!(hold ? wait(*hold) : wait(stall)))
                        return false;
                }
                // Each call sends at most kChunk bytes and stops at the drop and stall points, so
                // the next call starts exactly there. For example, with length 5,000, stall_after
                // 1,000 and drop_after 3,000, the calls send 0-999, wait, send 1,000-2,999, then
                // drop.
                std::size_t end = length;
                if (drop_after)
                    end = std::min(end, *drop_after);
                if (!*stalled)
                    end = std::min(end, stall_after);
                const std::size_t n = std::min(end - offset, kChunk);
                // Sleeps n * 1000 / rate milliseconds before each chunk: 65,536 bytes at 2 MiB/s
                // waits 31 ms.
                if (rate > 0 && !wait(std::chrono::milliseconds(n * 1000 / rate)))
                    return false;
                return sink.write(body->data() + begin + offset, n);
            });
    }
};

TestServer::TestServer() : impl_(std::make_unique<Impl>()) {
    impl_->start(std::make_unique<httplib::Server>(), "http");
}

TestServer::TestServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
    impl_->start(std::make_unique<httplib::Server>(), "http", port);
}

TestServer::TestServer(Tls tls) : impl_(std::make_unique<Impl>()) {
    // Fills httplib's SSL_CTX; returning false leaves the server invalid, so start() throws its
    // TLS setup error.
    auto setup = [&tls](SSL_CTX &ctx) {
        if (SSL_CTX_use_certificate_chain_file(&ctx, tls.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(&ctx, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            return false;
        if (tls.tls1_1_only) {
            // Old protocols need the lowest security level of this OpenSSL.
            SSL_CTX_set_security_level(&ctx, 0);
            if (SSL_CTX_set_cipher_list(&ctx, "DEFAULT:@SECLEVEL=0") != 1 ||
                SSL_CTX_set_min_proto_version(&ctx, TLS1_1_VERSION) != 1 ||
                SSL_CTX_set_max_proto_version(&ctx, TLS1_1_VERSION) != 1)
                return false;
        }
        return true;
    };
    impl_->start(std::make_unique<httplib::SSLServer>(setup), "https");
}

TestServer::~TestServer() {
    impl_->stop();
}

void TestServer::stop() {
    impl_->stop();
}

std::uint16_t TestServer::port() const {
    return impl_->port;
}

std::string TestServer::origin() const {
    return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string TestServer::url(std::string_view path) const {
    return origin() + std::string(path);
}

void TestServer::on(std::string path, Reply reply) {
    // The Reply is captured once and copied per request, so a hold Gate in it is shared by every
    // answer on this path.
    on(std::move(path), [reply](const LoggedRequest &, std::size_t) { return reply; });
}

void TestServer::on(std::string path, std::vector<Reply> attempts) {
    if (attempts.empty())
        throw std::invalid_argument("test server: a route needs at least one reply");
    on(std::move(path), [attempts](const LoggedRequest &, std::size_t attempt) {
        // Attempts past the list repeat the last Reply: with two replies, attempts 0, 1, 2, 3 get
        // first, second, second, second.
        return attempts[std::min(attempt, attempts.size() - 1)];
    });
}

void TestServer::on(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(handler);
}

std::string TestServer::redirect_chain(std::string_view prefix, std::size_t hops,
                                       std::string_view final_path) {
    static constexpr int kStatuses[] = {301, 302, 303, 307, 308};
    auto hop = [&](std::size_t i) { return std::string(prefix) + "/" + std::to_string(i); };
    for (std::size_t i = 0; i < hops; ++i)
        on(hop(i),
           Reply::redirect(i + 1 < hops ? hop(i + 1) : std::string(final_path), kStatuses[i % 5]));
    // With zero hops no route is added and the final path itself is returned.
    return hops == 0 ? std::string(final_path) : hop(0);
}

std::vector<LoggedRequest> TestServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<LoggedRequest> TestServer::requests_to(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<LoggedRequest> found;
    for (const auto &entry : impl_->log)
        if (entry.path == path)
            found.push_back(entry);
    return found;
}

std::size_t TestServer::count(std::string_view path) const {
    // Builds the filtered copy under the lock just to take its size.
    return requests_to(path).size();
}

} // namespace testing_support
