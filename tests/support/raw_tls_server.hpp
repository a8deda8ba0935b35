// A loopback HTTPS server that answers each request with exact bytes, however
// malformed: for heads that the other servers cannot be made to send. Each
// connection gets a thread of its own and is served request after request
// until the client closes it, so an answer must end where the client reads
// its end (a Content-Length, say). Requests are logged before they are answered.
//
//   RawTlsServer raw(cert.cert_file, cert.key_file);
//   raw.on("/odd", "HTTP/1.1  302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
//   raw.count("/next")
//
// Paths without an answer get a 404 with an empty body.
#pragma once

#include "support/http_log.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class RawTlsServer {
  public:
    RawTlsServer(const std::filesystem::path &cert_file, const std::filesystem::path &key_file);
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer &) = delete;
    RawTlsServer &operator=(const RawTlsServer &) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:PORT" + path.
    std::string url(std::string_view path) const;

    // After an answer the connection serves the next request, or is closed,
    // for an answer that ends before the bytes its head announces.
    enum class Then { serve_on, close };
    void on(std::string path, std::string answer, Then then = Then::serve_on);

    std::vector<LoggedRequest> requests() const;
    std::size_t count(std::string_view path) const;

    // Closes the listening socket and every open connection.
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace testing_support
