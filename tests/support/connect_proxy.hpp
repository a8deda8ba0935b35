// A loopback HTTP proxy for tests, on 127.0.0.1 and a free port. It tunnels
// CONNECT requests and forwards plain GETs with an absolute URI (one request
// per connection), and may require Basic proxy authorization (407 otherwise).
// Every request line and its headers are logged before they are answered,
// Proxy-Authorization included, so tests can check what a client sent.
//
//   ConnectProxy proxy("user", "secret");
//   ... HTTPS_PROXY = proxy.address() ...
//   proxy.requests()[0].method == "CONNECT"
#pragma once

#include "support/http_log.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ConnectProxy {
  public:
    ConnectProxy();
    // Requires "Proxy-Authorization: Basic base64(user:password)".
    ConnectProxy(std::string user, std::string password);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy &) = delete;
    ConnectProxy &operator=(const ConnectProxy &) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:PORT", with "user:password@" when it requires them.
    std::string address() const;
    std::vector<LoggedRequest> requests() const;
    // Closes the listening socket and every open connection.
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace testing_support
