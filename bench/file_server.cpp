/*
 * Serves files over HTTP on a loopback port chosen by the kernel, one thread per connection. The
 * constructor binds and listens, then starts an acceptor thread that polls the listening socket
 * and an eventfd. Each accepted client is recorded in open_clients_ and gets a worker running
 * serve, which reads the request head, answers it, and sends the body with sendfile from the
 * file's offset. The destructor signals the eventfd, joins the acceptor, shuts down every client
 * still open, and joins all workers, in that order.
 */
#include "file_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {
namespace {

// The request head is read up to this many bytes; a longer head is answered as it stands.
constexpr std::size_t kHeadLimit = 16384;

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE; partial sends are resumed from what remains.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero return is treated as failure so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Folds ASCII letters only, which is enough for header names.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The N of "Range: bytes=N-", or -1 when the request asks for the whole file.
long long range_start(std::string_view head) {
    const std::string text = lower(head);
    // Searching for the header after a line break keeps the request line from matching. Example:
    // "Range: bytes=1024-" gives 1024; "bytes=" with no digits gives -1.
    const std::size_t at = text.find("\r\nrange:");
    if (at == std::string::npos)
        return -1;
    const std::size_t bytes = text.find("bytes=", at);
    if (bytes == std::string::npos)
        return -1;
    long long start = 0;
    bool digits = false;
    for (std::size_t i = bytes + 6; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        start = start * 10 + (text[i] - '0');
        digits = true;
    }
    return digits ? start : -1;
}

std::string head_of(int status, std::string_view reason, long long length,
                    std::string_view extra = "") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    head += "Content-Type: application/octet-stream\r\n";
    // Example: a 206 for a 1000-byte file from byte 400 carries Content-Length 600 and
    // "Content-Range: bytes 400-999/1000".
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += extra;
    head += "Connection: close\r\n\r\n";
    return head;
}

} // namespace

FileServer::FileServer(std::filesystem::path root) : root_(std::move(root)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_event_ = ::eventfd(0, EFD_CLOEXEC);
    if (listener_ < 0 || stop_event_ < 0) {
        error_ = std::strerror(errno);
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address is zeroed, so port 0 lets the kernel pick a free port, which getsockname then
    // reports.
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        error_ = std::strerror(errno);
        return;
    }
    // port_ stays 0 on any earlier failure, which is what running() tests.
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FileServer::~FileServer() {
    if (stop_event_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(stop_event_, &one, sizeof one);
    }
    if (acceptor_.joinable())
        acceptor_.join();
    {
        // A client that stopped reading would hold its worker in sendfile.
        std::lock_guard lock(mutex_);
        // The lock keeps this from racing with serve, which erases and closes its descriptor under
        // the same lock, so no closed or reused descriptor is shut down here.
        for (int fd : open_clients_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto &worker : workers_)
        worker.join();
    if (listener_ >= 0)
        ::close(listener_);
    if (stop_event_ >= 0)
        ::close(stop_event_);
}

std::string FileServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

void FileServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_event_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The stop event wins over a pending connection, which is then never served.
        if (fds[1].revents != 0)
            return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard lock(mutex_);
        open_clients_.insert(client);
        workers_.emplace_back([this, client] { serve(client); });
    }
}

void FileServer::serve(int client) {
    std::string head;
    char piece[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kHeadLimit) {
        const ssize_t n = ::recv(client, piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        head.append(piece, static_cast<std::size_t>(n));
    }

    auto answer = [&]() {
        if (!head.starts_with("GET /"))
            return send_all(client, head_of(400, "Bad Request", 0));
        // With no space or '?' after the path, the path is empty and names the root folder, which
        // fails the regular-file check below and gets 404.
        const std::size_t end = head.find_first_of(" ?", 5);
        const std::filesystem::path relative(
            head.substr(5, end == std::string::npos ? 0 : end - 5));
        // Any ".." component is refused, so requests stay inside root_.
        for (const auto &part : relative)
            if (part == "..")
                return send_all(client, head_of(404, "Not Found", 0));

        const int file = ::open((root_ / relative).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (file < 0 || ::fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (file >= 0)
                ::close(file);
            return send_all(client, head_of(404, "Not Found", 0));
        }
        const long long size = info.st_size;
        off_t offset = 0;
        bool sent = false;
        if (const long long start = range_start(head); start < 0) {
            sent = send_all(client, head_of(200, "OK", size));
        } else if (start >= size) {
            sent = send_all(client,
                            head_of(416, "Range Not Satisfiable", 0,
                                    "Content-Range: bytes */" + std::to_string(size) + "\r\n"));
            // Starting at the end skips the body loop: a 416 carries no body.
            offset = static_cast<off_t>(size);
        } else {
            offset = static_cast<off_t>(start);
            sent = send_all(client, head_of(206, "Partial Content", size - start,
                                            "Content-Range: bytes " + std::to_string(start) + "-" +
                                                std::to_string(size - 1) + "/" +
                                                std::to_string(size) + "\r\n"));
        }
        while (sent && offset < size) {
            const ssize_t n =
                ::sendfile(client, file, &offset, static_cast<std::size_t>(size - offset));
            if (n < 0 && errno == EINTR)
                continue;
            // sendfile advances offset itself; a zero or failed return ends the body.
            sent = n > 0;
        }
        ::close(file);
        return sent;
    };
    (void)answer();

    // Removing the client from the set before closing, under the lock, stops the destructor from
    // shutting it down after it is closed.
    std::lock_guard lock(mutex_);
    open_clients_.erase(client);
    ::shutdown(client, SHUT_WR);
    ::close(client);
}

} // namespace bench
