/*
 * Implements RawTlsServer on top of LoopbackListener and OpenSSL. Each accepted descriptor gets a
 * TLS handshake with the configured certificate. The worker then reads until a blank line ends a
 * request head, logs the parsed head, and writes the bytes registered for its path verbatim.
 * Answers and the log share one mutex with the test thread, which registers routes with on() and
 * reads the log with requests() and count(). The loop keeps reading heads on one connection until
 * the client closes, a write fails, an answer says close, or an unterminated head grows past
 * kMaxHead.
 */
#include "support/raw_tls_server.hpp"
#include "support/loopback_listener.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace testing_support {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

// Appends the oldest queued OpenSSL error of this thread, if any, to the message; ERR_get_error
// also removes it from the queue.
[[noreturn]] void fail(const std::string &what) {
    char text[256] = "no OpenSSL error";
    if (const unsigned long code = ERR_get_error(); code != 0)
        ERR_error_string_n(code, text, sizeof text);
    throw std::runtime_error("raw TLS server: " + what + ": " + text);
}

// SSL_write may take fewer bytes than given, so it loops on the rest; any n <= 0, such as a closed
// peer, ends it with false.
bool write_all(SSL *ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

struct RawTlsServer::Impl {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{SSL_CTX_new(TLS_server_method()),
                                                          &SSL_CTX_free};
    mutable std::mutex mutex;
    struct Answer {
        std::string bytes;
        Then then = Then::serve_on;
    };
    // Keyed by exact path; a second on() for the same path replaces the earlier answer.
    std::map<std::string, Answer, std::less<>> answers;
    std::vector<LoggedRequest> log;
    // Last, so that it starts once the rest is there and stops before it goes.
    std::optional<LoopbackListener> listener;

    Impl(const std::filesystem::path &cert_file, const std::filesystem::path &key_file) {
        if (!ctx)
            fail("context");
        if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            fail("certificate " + cert_file.string());
        // Emplaced last, after the certificate loaded, so a throw from fail() leaves no listener
        // thread running against a half-built Impl.
        listener.emplace("raw TLS server", [this](int fd) { serve(fd); });
    }

    Answer answer_for(const std::string &path) const {
        std::lock_guard lock(mutex);
        const auto found = answers.find(path);
        // Returned by value, so the bytes stay valid after the lock is released even if on()
        // replaces the answer meanwhile.
        return found != answers.end()
                   ? found->second
                   : Answer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    }

    void serve(int fd) {
        SSL *ssl = SSL_new(ctx.get());
        if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1) {
            std::string data;
            char buffer[4096];
            while (true) {
                const std::size_t end = data.find("\r\n\r\n");
                if (end == std::string::npos) {
                    // Only checked while no terminator has been found: for example, a client
                    // sending 70,000 bytes without a blank line has its connection closed.
                    if (data.size() > kMaxHead)
                        break;
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    data.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                // end is the index of the first terminator byte, so the parsed head excludes the
                // blank line itself.
                LoggedRequest request = parse_request_head(std::string_view(data).substr(0, end));
                // Any bytes after the terminator stay in data as the start of the next pipelined
                // request.
                data.erase(0, end + 4); // the requests carry no body
                const Answer answer = answer_for(request.path);
                {
                    std::lock_guard lock(mutex);
                    log.push_back(std::move(request));
                }
                if (!write_all(ssl, answer.bytes) || answer.then == Then::close)
                    break;
            }
            // Reached only after a successful handshake; SSL_free below also runs when SSL_new or
            // the handshake failed.
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        // Drops errors left by a failed handshake or read so they do not linger in this worker's
        // error queue.
        ERR_clear_error();
    }
};

RawTlsServer::RawTlsServer(const std::filesystem::path &cert_file,
                           const std::filesystem::path &key_file)
    : impl_(std::make_unique<Impl>(cert_file, key_file)) {}

RawTlsServer::~RawTlsServer() = default;

void RawTlsServer::stop() {
    // Stops only the listener; when Impl is destroyed later, the listener's own stop() returns
    // early because stopping is already set.
    impl_->listener->stop();
}

std::uint16_t RawTlsServer::port() const {
    return impl_->listener->port();
}

std::string RawTlsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->listener->port()) + std::string(path);
}

void RawTlsServer::on(std::string path, std::string answer, Then then) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[std::move(path)] = Impl::Answer{std::move(answer), then};
}

std::vector<LoggedRequest> RawTlsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::size_t RawTlsServer::count(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const LoggedRequest &request : impl_->log)
        n += request.path == path ? 1 : 0;
    return n;
}

} // namespace testing_support
