// Certificates made at run time for the loopback TLS servers: a test CA, and
// server certificates it signs for the names a test asks for.
//
//   TestCa ca(dir.path());
//   auto cert = ca.issue("local", {"localhost", "127.0.0.1"});
//   TestServer server(TestServer::Tls{cert.cert_file, cert.key_file});
//   settings.extra_ca_file = ca.cert_file();
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct CertFiles {
    std::filesystem::path cert_file; // PEM: the certificate, then the CA's
    std::filesystem::path key_file;  // PEM private key
};

class TestCa {
  public:
    // Makes the CA's key and certificate (ca.pem) in `folder`.
    explicit TestCa(const std::filesystem::path &folder);
    ~TestCa();
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    const std::filesystem::path &cert_file() const { return cert_file_; }

    // A server certificate for `names` (host names, or IP addresses written as
    // such), written as <stem>.pem and <stem>-key.pem in the CA's folder.
    CertFiles issue(std::string_view stem, const std::vector<std::string> &names) const;

    struct Keys;

  private:
    std::filesystem::path folder_;
    std::filesystem::path cert_file_;
    std::unique_ptr<Keys> keys_;
};

// Tries a handshake that offers TLS 1.1 and nothing else against
// 127.0.0.1:port. nullopt when it succeeds, else why it failed.
std::optional<std::string> tls1_1_handshake_error(std::uint16_t port);

} // namespace testing_support
