// A loopback HTTP(S) server for tests, on 127.0.0.1 and a free port, started
// by the constructor and stopped by the destructor (or stop()).
//
// Routes answer GET by exact path with a Reply. A Reply is plain data whose
// fields combine freely: a file with Range support that stalls after 1,000 bytes
// and then drops at 5,000 is one Reply. Per attempt: on(path, {first, second})
// gives the k-th request to that path the k-th Reply (the last one repeats), and
// on(path, handler) decides from the request and its attempt number (0, 1, ...).
// Paths without a route answer 404. Every request, routed or not, is logged
// (method, target, path, headers) before it is answered; the log is thread-safe.
//
//   server.on("/feed", Reply::text("version: 1"));
//   server.on("/pkg", {Reply::file(data).dropping_after(100), Reply::file(data)});
//   server.on("/pkg", Reply::file(data).ignoring_ranges());  // 200 to a Range request
//   server.on("/pkg", Reply::status_code(416));
//   auto gate = std::make_shared<Gate>();
//   server.on("/pkg", Reply::file(data).holding(gate, 1000));  // ... gate->open();
//   std::string first = server.redirect_chain("/hop", 4, "/feed");
//
// Waits (head delay, stall, hold) end early when the server stops.
#pragma once

#include "support/http_log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// Holds a reply's body at a point until the test opens it, so that a state the
// test must see lasts until it has been seen.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    // True once open; false when `time` passed first.
    bool wait_for(std::chrono::milliseconds time) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, time, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

struct Reply {
    int status = 200;
    std::string body;
    // Sent as given (Location, Content-Type, ...); Content-Type defaults to
    // application/octet-stream.
    std::vector<Header> headers;
    // Answer "Range: bytes=N-" and "bytes=N-M" from the body: 206 with that part
    // and a Content-Range, 416 with "bytes */size" when N is at or past the end.
    // Off: a Range header is ignored and the whole body goes out with `status`.
    bool ranges = false;
    // Nothing is sent for this long before the head.
    std::chrono::milliseconds head_delay{0};
    // After `stall_after` bytes of the body part being sent, nothing for `stall`;
    // then the rest follows.
    std::size_t stall_after = 0;
    std::chrono::milliseconds stall{0};
    // Instead of a timed stall: nothing after `stall_after` bytes until it opens.
    std::shared_ptr<Gate> hold;
    // The connection is closed after this many bytes of the body part, while
    // the head announces the whole part.
    std::optional<std::size_t> drop_after;
    // Called on the server's thread as it closes a connection at `drop_after`.
    std::function<void()> on_drop;
    // Body bytes go out at about this many per second; 0 sends them at once.
    std::size_t rate = 0;

    static Reply text(std::string body, int status = 200);
    // Content with Range support.
    static Reply file(std::string content);
    static Reply status_code(int status);
    static Reply redirect(std::string location, int status = 302);

    Reply &&ignoring_ranges() &&;
    Reply &&dropping_after(std::size_t bytes) &&;
    Reply &&notifying_drop(std::function<void()> call) &&;
    Reply &&stalling(std::chrono::milliseconds time, std::size_t after_bytes = 0) &&;
    Reply &&holding(std::shared_ptr<Gate> gate, std::size_t after_bytes) &&;
    Reply &&pacing(std::size_t bytes_per_second) &&;
    Reply &&delaying_head(std::chrono::milliseconds time) &&;
    Reply &&with_header(std::string name, std::string value) &&;
};

class TestServer {
  public:
    using Handler = std::function<Reply(const LoggedRequest &request, std::size_t attempt)>;

    struct Tls {
        std::filesystem::path cert_file; // PEM chain, the server's certificate first
        std::filesystem::path key_file;  // PEM private key
        bool tls1_1_only = false;        // offer TLS 1.1 and nothing else
    };

    TestServer();
    // On this loopback port, so that a stopped server can come back where
    // its clients look for it.
    explicit TestServer(std::uint16_t port);
    explicit TestServer(Tls tls);
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT" (or https).
    std::string origin() const;
    std::string url(std::string_view path) const;

    void on(std::string path, Reply reply);
    void on(std::string path, std::vector<Reply> attempts);
    void on(std::string path, Handler handler);
    // `hops` redirects from prefix + "/0" through prefix + "/1" ... to final_path,
    // their statuses going round 301, 302, 303, 307, 308. Returns the first path.
    std::string redirect_chain(std::string_view prefix, std::size_t hops,
                               std::string_view final_path);

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests_to(std::string_view path) const;
    std::size_t count(std::string_view path) const;

    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace testing_support
