/*
 * A loopback HTTP proxy for tests. Each accepted connection goes to Impl::serve, which reads the
 * request head, logs it under the mutex, and checks Basic credentials when they are set. It then
 * tunnels a CONNECT to its target, forwards an absolute-URI request with its hop-by-hop headers
 * removed, or answers with 407, 502 or 400. Once an upstream socket is open, relay copies bytes
 * both ways until both sides end, and the upstream descriptor goes back to the listener through
 * release. The public methods read the listener's port, build the proxy URL or copy the request
 * log.
 */
#include "support/connect_proxy.hpp"
#include "support/loopback_listener.hpp"

#include <netdb.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace testing_support {
namespace {

// Upper bound on a request head; a client that sends this much without a blank line gets no
// answer.
constexpr std::size_t kMaxHead = 64 * 1024;

std::string base64(std::string_view bytes) {
    // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a NUL, so 11 bytes
    // need 16 + 1; the resize drops that NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                  reinterpret_cast<const unsigned char *>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Keeps sending until every byte is out, since send may take only part. MSG_NOSIGNAL turns a
// closed peer into a false return instead of a SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero or failing send ends the copy, and the caller gives up on this connection.
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Host and port of "host:port" or "[v6]:port"; the port is `fallback` when absent.
std::pair<std::string, std::string> split_host_port(std::string_view authority,
                                                    std::string_view fallback) {
    std::string_view host = authority;
    std::string_view port = fallback;
    // For "[::1]:8080" the host is "::1" and the port is "8080"; "[::1]" keeps the fallback.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        host = authority.substr(1, close == std::string_view::npos ? close : close - 1);
        if (close != std::string_view::npos && close + 1 < authority.size() &&
            authority[close + 1] == ':')
            port = authority.substr(close + 2);
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    return {std::string(host), std::string(port)};
}

// Tries each address getaddrinfo returns until one connects. Returns -1 when the name does not
// resolve or no address connects; otherwise the caller owns the descriptor.
int connect_to(const std::string &host, const std::string &port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// Copies bytes both ways until both sides have ended, passing each end on.
void relay(int a, int b) {
    bool open[2] = {true, true};
    const int fds[2] = {a, b};
    char buffer[16 * 1024];
    while (open[0] || open[1]) {
        pollfd polls[2];
        int count = 0;
        int which[2];
        // Only directions that are still open are polled, and which maps each poll slot back to
        // its index in fds.
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                polls[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        if (poll(polls, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (int k = 0; k < count; ++k) {
            // POLLHUP and POLLERR also lead to a recv, so a hang-up is seen as end of stream or an
            // error.
            if ((polls[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const int from = which[k];
            const int to = 1 - from;
            const ssize_t n = recv(fds[from], buffer, sizeof buffer, 0);
            if (n > 0) {
                if (!send_all(fds[to], std::string_view(buffer, static_cast<std::size_t>(n))))
                    return;
            } else if (n == 0 || errno != EINTR) {
                open[from] = false;
                shutdown(fds[to], SHUT_WR);
                if (n < 0)
                    return;
            }
        }
    }
}

} // namespace

struct ConnectProxy::Impl {
    std::optional<std::pair<std::string, std::string>> credentials;
    mutable std::mutex mutex;
    std::vector<LoggedRequest> log;
    // Last, so that it starts once the rest is there and stops before it goes.
    LoopbackListener listener;

    explicit Impl(std::optional<std::pair<std::string, std::string>> credentials)
        : credentials(std::move(credentials)),
          listener("connect proxy", [this](int fd) { serve(fd); }) {}

    void serve(int client) {
        std::string data;
        std::size_t end = std::string::npos;
        char buffer[4096];
        // Stops at the first blank line, at kMaxHead bytes, or when the client closes or fails.
        while ((end = data.find("\r\n\r\n")) == std::string::npos && data.size() < kMaxHead) {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        if (end == std::string::npos)
            return;
        // Bytes already read past the head, such as the start of a TLS handshake after CONNECT,
        // must still reach upstream, so they are kept and sent on.
        const std::string rest = data.substr(end + 4);
        // The request is logged before any check, so tests also see requests that get a 407 or
        // 400.
        const LoggedRequest request = parse_request_head(std::string_view(data).substr(0, end));
        {
            std::lock_guard lock(mutex);
            log.push_back(request);
        }

        int upstream = -1;
        // A missing header gives nullopt, which never equals the expected text, so it is rejected
        // too.
        if (credentials && request.header("Proxy-Authorization") !=
                               "Basic " + base64(credentials->first + ":" + credentials->second)) {
            send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\n"
                             "Proxy-Authenticate: Basic realm=\"test\"\r\n"
                             "Content-Length: 0\r\nConnection: close\r\n\r\n");
        } else if (request.method == "CONNECT") {
            // A CONNECT target is "host:port"; without a port, 443 is used.
            const auto [host, port_text] = split_host_port(request.target, "443");
            upstream = connect_to(host, port_text);
            if (upstream < 0) {
                send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n");
            } else if ((upstream = listener.track(upstream)) >= 0 &&
                       send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
                       send_all(upstream, rest)) {
                relay(client, upstream);
            }
        } else if (request.target.starts_with("http://")) {
            const std::string_view target = std::string_view(request.target).substr(7);
            const std::size_t slash = target.find('/');
            const auto [host, port_text] = split_host_port(target.substr(0, slash), "80");
            const std::string path =
                slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
            std::string head = request.method + " " + path + " HTTP/1.1\r\n";
            for (const Header &h : request.headers) {
                bool hop_by_hop = false;
                for (const char *name :
                     {"Proxy-Authorization", "Proxy-Connection", "Connection", "Keep-Alive"})
                    hop_by_hop = hop_by_hop || same_header_name(h.name, name);
                if (!hop_by_hop)
                    head += h.name + ": " + h.value + "\r\n";
            }
            // Only one request per connection is forwarded, and asking upstream to close ends
            // relay after its response.
            head += "Connection: close\r\n\r\n";
            upstream = connect_to(host, port_text);
            if (upstream < 0) {
                send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n");
            } else if ((upstream = listener.track(upstream)) >= 0 &&
                       send_all(upstream, head + rest)) {
                relay(client, upstream);
            }
        } else {
            send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                             "Connection: close\r\n\r\n");
        }
        // Runs after every branch, including those where upstream stayed -1.
        listener.release(upstream);
    }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>(std::nullopt)) {}

ConnectProxy::ConnectProxy(std::string user, std::string password)
    : impl_(std::make_unique<Impl>(std::pair{std::move(user), std::move(password)})) {}

// Stops the listener before impl_ and the log and mutex that serve uses are destroyed.
ConnectProxy::~ConnectProxy() {
    impl_->listener.stop();
}

void ConnectProxy::stop() {
    impl_->listener.stop();
}

std::uint16_t ConnectProxy::port() const {
    return impl_->listener.port();
}

std::string ConnectProxy::address() const {
    std::string credentials;
    if (impl_->credentials)
        credentials = impl_->credentials->first + ":" + impl_->credentials->second + "@";
    return "http://" + credentials + "127.0.0.1:" + std::to_string(impl_->listener.port());
}

// Returns a copy taken under the lock, because serve appends to the log while connections are
// served.
std::vector<LoggedRequest> ConnectProxy::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

} // namespace testing_support
