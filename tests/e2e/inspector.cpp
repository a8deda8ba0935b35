/*
 * Drives the web view's remote inspector over loopback. The constructor reads the inspector
 * server's start page to find the page's socket path, upgrades a second connection to a WebSocket
 * on that path, and waits until the page target is announced. evaluate wraps a Runtime.evaluate
 * call in Target.sendMessageToTarget and reads frames through receive until the matching answer
 * comes back. pending_ holds bytes read but not yet consumed; the upgrade and every frame share
 * it, so bytes that arrive along with the upgrade answer are kept for the first frame.
 */
#include "e2e/inspector.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

// Returns a connected descriptor or -1; the caller owns the descriptor and closes it.
int connect_loopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail here instead of raising SIGPIPE, which
        // would end the test process; a short send loops on the rest.
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Appends what arrives before the deadline; false when nothing more can come.
bool read_some(int fd, std::string &into, Clock::time_point deadline) {
    // A deadline already past, a poll timeout, an error and an orderly close (recv giving 0) all
    // return false, and the caller cannot tell them apart.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// The inspector server's start page names the page's socket.
std::optional<std::string> socket_path(std::uint16_t port, Clock::time_point deadline) {
    const int fd = connect_loopback(port);
    if (fd < 0)
        return std::nullopt;
    std::string reply;
    // With Connection: close the server ends the reply, so reading until read_some fails collects
    // the whole page; at the deadline, whatever has arrived is searched.
    if (send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        while (read_some(fd, reply, deadline)) {
        }
    close(fd);
    std::smatch found;
    // The first path shaped /socket/<number>/<number>/WebPage is taken; a start page that lists no
    // page yet gives nullopt.
    static const std::regex path(R"(/socket/\d+/\d+/WebPage)");
    if (!std::regex_search(reply, found, path))
        return std::nullopt;
    return found.str();
}

} // namespace

Inspector::Inspector(std::uint16_t port, Clock::time_point deadline) {
    std::optional<std::string> path;
    // Retries every 50 ms because the inspector server may list no page yet while the program
    // starts; past the deadline it throws.
    while (!(path = socket_path(port, deadline))) {
        if (Clock::now() >= deadline)
            throw std::runtime_error("the web view's inspector shows no page");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    socket_ = connect_loopback(port);
    const std::string upgrade = "GET " + *path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: "
                                "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (socket_ < 0 || !send_all(socket_, upgrade))
        throw std::runtime_error("cannot reach the web view's inspector");
    std::size_t end = std::string::npos;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos)
        if (!read_some(socket_, pending_, deadline))
            throw std::runtime_error("the inspector did not answer the upgrade");
    // The 101 status must appear before the end of the headers, or the upgrade failed.
    if (pending_.find(" 101 ") == std::string::npos || pending_.find(" 101 ") > end)
        throw std::runtime_error("the inspector refused the upgrade: " + pending_.substr(0, end));
    // Only the headers are dropped: any frame that came in the same read stays in pending_ for
    // receive.
    pending_.erase(0, end + 4);

    // Skips messages that fail to parse or describe other target types until a page's targetId is
    // known; a closed socket or the deadline throws instead.
    while (target_.empty()) {
        const auto message = receive(deadline);
        if (!message)
            throw std::runtime_error("the inspector announced no page target");
        const auto json = nlohmann::json::parse(*message, nullptr, false);
        if (json.value("method", "") == "Target.targetCreated" &&
            json["params"]["targetInfo"].value("type", "") == "page")
            target_ = json["params"]["targetInfo"].value("targetId", "");
    }
}

Inspector::~Inspector() {
    if (socket_ >= 0)
        close(socket_);
}

bool Inspector::send_text(const std::string &text) {
    std::string frame;
    frame += static_cast<char>(0x81); // the final frame of a text message
    // A client masks what it sends; a zero mask leaves the bytes as they are.
    if (text.size() < 126) {
        // Lengths below 126 fit in the second byte beside the mask bit, lengths up to 65535 use
        // 126 plus a 16-bit big-endian length, and larger ones use 127 plus 64 bits. For example,
        // 300 bytes gives 0xFE, 0x01, 0x2C.
        frame += static_cast<char>(0x80 | text.size());
    } else if (text.size() < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(text.size() >> 8);
        frame += static_cast<char>(text.size() & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += static_cast<char>((text.size() >> shift) & 0xff);
    }
    frame.append(4, '\0');
    frame += text;
    return send_all(socket_, frame);
}

std::optional<std::string> Inspector::receive(Clock::time_point deadline) {
    std::string message;
    for (;;) {
        // Each pass parses one frame header, its extended length and optional mask, then waits
        // until the whole payload is in pending_.
        while (pending_.size() < 2)
            if (!read_some(socket_, pending_, deadline))
                return std::nullopt;
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pending_[i]); };
        const bool final = byte(0) & 0x80;
        const int opcode = byte(0) & 0x0f;
        const bool masked = byte(1) & 0x80;
        std::size_t length = byte(1) & 0x7f;
        std::size_t header = 2;
        // 126 means a 2-byte length follows and 127 an 8-byte one, both big-endian.
        if (length >= 126) {
            const std::size_t extra = length == 126 ? 2 : 8;
            while (pending_.size() < header + extra)
                if (!read_some(socket_, pending_, deadline))
                    return std::nullopt;
            length = 0;
            for (std::size_t i = 0; i < extra; ++i)
                length = (length << 8) | byte(header + i);
            header += extra;
        }
        const std::size_t mask_at = header;
        if (masked)
            header += 4;
        while (pending_.size() < header + length)
            if (!read_some(socket_, pending_, deadline))
                return std::nullopt;
        std::string payload = pending_.substr(header, length);
        if (masked)
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>(payload[i] ^ pending_[mask_at + i % 4]);
        // The frame is consumed before its opcode is acted on, so the next pass starts at the
        // following frame.
        pending_.erase(0, header + length);
        // A close frame ends the call with nullopt, just as a timeout does.
        if (opcode == 0x8)
            return std::nullopt;
        if (opcode == 0x9 || opcode == 0xa)
            continue; // the inspector server sends no pings; nothing to answer
        // Continuation payloads are appended until a frame carries the final bit, so a fragmented
        // text message comes back whole.
        message += payload;
        if (final)
            return message;
    }
}

std::optional<nlohmann::json> Inspector::evaluate(const std::string &expression,
                                                  Clock::duration timeout) {
    // The outer command and the inner Runtime.evaluate share one id; only the inner answer's id is
    // matched below.
    const int id = next_id_++;
    const nlohmann::json inner = {
        {"id", id},
        {"method", "Runtime.evaluate"},
        {"params", {{"expression", expression}, {"returnByValue", true}}},
    };
    const nlohmann::json outer = {
        {"id", id},
        {"method", "Target.sendMessageToTarget"},
        {"params", {{"targetId", target_}, {"message", inner.dump()}}},
    };
    if (socket_ < 0 || !send_text(outer.dump()))
        return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto message = receive(deadline);
        if (!message)
            return std::nullopt;
        const auto json = nlohmann::json::parse(*message, nullptr, false);
        // Replies to the outer command and unrelated events are skipped; the page's answer arrives
        // wrapped in Target.dispatchMessageFromTarget.
        if (json.value("method", "") != "Target.dispatchMessageFromTarget")
            continue;
        const auto answer =
            nlohmann::json::parse(json["params"].value("message", ""), nullptr, false);
        if (!answer.is_object() || answer.value("id", -1) != id)
            continue;
        const auto &result = answer["result"];
        // An exception in the page, or an answer with no result object, gives nullopt, the same as
        // a timeout or a closed socket.
        if (!result.is_object() || result.value("wasThrown", false) ||
            !result["result"].is_object())
            return std::nullopt;
        const auto &value = result["result"];
        // With returnByValue the value sits under "value"; an undefined result has no such key and
        // becomes JSON null, so callers that compare to true or check is_string treat it as
        // absent.
        if (!value.contains("value"))
            return nlohmann::json(); // undefined
        return value["value"];
    }
}

} // namespace e2e
