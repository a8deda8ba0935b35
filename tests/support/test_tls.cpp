/*
 * Builds a throwaway certificate authority with OpenSSL for loopback TLS tests, and probes a
 * server with a handshake limited to TLS 1.1. The TestCa constructor makes a P-256 key and a
 * self-signed CA certificate and writes it to ca.pem. issue then signs leaf certificates with that
 * same key and writes each chain and private key as PEM files beside it. The CA key and
 * certificate live in a Keys block that keys_ owns, freed with the TestCa. Certificate failures
 * throw std::runtime_error with the oldest queued OpenSSL error, while the handshake probe returns
 * its failures as text.
 */
#include "support/test_tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace testing_support {
namespace {

// Reads only the oldest queued OpenSSL error. When the queue is empty, the message ends with the
// fixed placeholder instead. Being noreturn lets callers use it after a null check without
// returning a value.
[[noreturn]] void fail(const std::string &what) {
    char text[256] = "no OpenSSL error";
    if (const unsigned long code = ERR_get_error(); code != 0)
        ERR_error_string_n(code, text, sizeof text);
    throw std::runtime_error("test certificates: " + what + ": " + text);
}

// Each call makes a new P-256 key, and the caller owns it and frees it with EVP_PKEY_free.
EVP_PKEY *new_key() {
    EVP_PKEY *key = EVP_EC_gen("P-256");
    if (key == nullptr)
        fail("key generation");
    return key;
}

// Turns an OpenSSL config-style value such as "critical,CA:TRUE" into one extension and appends
// it. The issuer goes into the context because values like "keyid" are read from the issuer's
// certificate.
void add_extension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1)
        fail("extension " + value);
    X509_EXTENSION_free(ext);
}

// Fills the fields shared by CA and leaf certificates. The caller still sets the issuer, adds
// extensions and signs. Version value 2 is X.509 v3, since the field counts from zero, and
// extensions need v3. Validity runs from one hour before now to 172800 s (two days) after.
X509 *new_cert(EVP_PKEY *key, const std::string &common_name, long serial) {
    X509 *cert = X509_new();
    if (cert == nullptr)
        fail("certificate");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1,
                               0);
    return cert;
}

// Frees the BIO, which closes the file, before judging the result, so the file is closed on
// failure too. write must return true on success.
void write_pem(const std::filesystem::path &path, auto write) {
    BIO *bio = BIO_new_file(path.c_str(), "w");
    if (bio == nullptr)
        fail("open " + path.string());
    const bool ok = write(bio);
    BIO_free(bio);
    if (!ok)
        fail("write " + path.string());
}

// Picks IP: or DNS: for a subjectAltName entry. Text that parses as IPv4 or IPv6 counts as an
// address. The in6_addr is large enough for either family, and the parsed value is discarded.
bool is_ip_address(const std::string &name) {
    in6_addr any;
    return inet_pton(AF_INET, name.c_str(), &any) == 1 ||
           inet_pton(AF_INET6, name.c_str(), &any) == 1;
}

} // namespace

// Frees both objects on destruction. Because keys_ is a fully built member, a constructor that
// throws after new_key still releases the key.
struct TestCa::Keys {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ~Keys() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

TestCa::TestCa(const std::filesystem::path &folder)
    : folder_(folder), cert_file_(folder / "ca.pem"), keys_(std::make_unique<Keys>()) {
    keys_->key = new_key();
    keys_->cert = new_cert(keys_->key, "Talvoran Test CA", 1);
    X509 *cert = keys_->cert;
    // Issuer equal to subject makes the certificate self-signed. CA:TRUE with keyCertSign lets it
    // sign leaves. The "hash" subject key identifier is what a leaf's authority keyid copies.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    if (X509_sign(cert, keys_->key, EVP_sha256()) == 0)
        fail("CA signature");
    write_pem(cert_file_, [&](BIO *bio) { return PEM_write_bio_X509(bio, cert) == 1; });
}

TestCa::~TestCa() = default;

CertFiles TestCa::issue(std::string_view stem, const std::vector<std::string> &names) const {
    // One counter is shared by every TestCa in the process, so the first leaf gets 101, the next
    // 102, and none collides with another leaf or with the CA's serial 1.
    static std::atomic<long> serial = 100;
    EVP_PKEY *key = new_key();
    // The common name is the first requested name, or "server" when names is empty.
    X509 *cert = new_cert(key, names.empty() ? "server" : names.front(), ++serial);
    X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
    std::string alt;
    for (const auto &name : names)
        alt += (alt.empty() ? "" : ",") + std::string(is_ip_address(name) ? "IP:" : "DNS:") + name;
    add_extension(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, keys_->cert, NID_key_usage, "critical,digitalSignature");
    add_extension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
    // keyid copies the CA's subject key identifier. The leaf is then signed with the CA's key, not
    // its own.
    add_extension(cert, keys_->cert, NID_authority_key_identifier, "keyid");
    if (!alt.empty())
        add_extension(cert, keys_->cert, NID_subject_alt_name, alt);
    if (X509_sign(cert, keys_->key, EVP_sha256()) == 0)
        fail("server signature");

    // Both files go in the CA's folder, and issuing the same stem again overwrites them.
    CertFiles files{folder_ / (std::string(stem) + ".pem"),
                    folder_ / (std::string(stem) + "-key.pem")};
    // The certificate file holds the leaf and then the CA certificate. The key is written
    // unencrypted, with no cipher and no passphrase.
    write_pem(files.cert_file, [&](BIO *bio) {
        return PEM_write_bio_X509(bio, cert) == 1 && PEM_write_bio_X509(bio, keys_->cert) == 1;
    });
    write_pem(files.key_file, [&](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

std::optional<std::string> tls1_1_handshake_error(std::uint16_t port) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return "no TLS client context";
    std::optional<std::string> error;
    // Security level 0, both on the context and in the cipher string, keeps OpenSSL from refusing
    // TLS 1.1 and its older ciphers locally. Equal min and max versions make TLS 1.1 the only one
    // offered. No trust store or verification is set, so the result depends on the server's
    // protocol choice and not on its certificate.
    SSL_CTX_set_security_level(ctx, 0);
    if (SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") != 1 ||
        SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION) != 1)
        error = "this OpenSSL cannot be limited to TLS 1.1";

    // The socket is opened before any earlier error is checked. Later steps are skipped once error
    // is set, and the end closes fd whenever it is valid.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!error &&
        (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0))
        error = "cannot connect to the server";
    if (!error) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // Any return other than 1 is a failure, reported with the oldest queued OpenSSL error or
        // the fixed phrase. A successful handshake is shut down before the SSL is freed.
        if (SSL_connect(ssl) != 1) {
            char text[256] = "handshake failed";
            if (const unsigned long code = ERR_get_error(); code != 0)
                ERR_error_string_n(code, text, sizeof text);
            error = text;
        } else {
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    // Empties this thread's OpenSSL error queue so leftovers do not appear in a later fail() or
    // probe message.
    ERR_clear_error();
    if (fd >= 0)
        close(fd);
    SSL_CTX_free(ctx);
    return error;
}

} // namespace testing_support
