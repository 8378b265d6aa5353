#pragma once
// A throw-away PKI for tests and the demo: a CA and the server certificates it signs, made in
// memory at run time so no key ever lives in the repository.
//
//   auto ca = hv::testca::Authority::create();
//   auto server = ca.issue({.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1", "::1"}});
//   ca.credentials().writeTo(dir, "ca");         // dir/ca.pem, dir/ca.key
//   server.writeTo(dir, "server");               // dir/server.pem, dir/server.key
//
// Failures of the underlying library throw std::runtime_error: these are tools, not the program.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace hv::testca {

using SystemClock = std::chrono::system_clock;

enum class KeyType {
  ecdsaP256,  // quick to make; the usual choice
  rsa2048,    // needed for a server that offers only RSA key exchange
};

struct PemFiles {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// A certificate and its private key, both PEM.
struct Credentials {
  std::string certificatePem;
  std::string keyPem;

  // Writes <dir>/<name>.pem (certificate) and <dir>/<name>.key (key, owner-only), creating dir.
  PemFiles writeTo(const std::filesystem::path& dir, std::string_view name) const;
};

struct ServerRequest {
  std::vector<std::string> dnsNames;     // subjectAltName DNS entries; the first is also the CN
  std::vector<std::string> ipAddresses;  // subjectAltName IP entries, IPv4 or IPv6 text
  // Defaults: valid from an hour ago for thirty days. Put notAfter in the past for an expired one.
  SystemClock::time_point notBefore = SystemClock::now() - std::chrono::hours(1);
  SystemClock::time_point notAfter = SystemClock::now() + std::chrono::days(30);
  KeyType keyType = KeyType::ecdsaP256;
};

class Authority {
 public:
  // A new self-signed CA with a fresh key. Two calls give two unrelated CAs, so the second one
  // stands for an authority the client does not trust.
  static Authority create(std::string_view commonName = "hv test CA");

  const Credentials& credentials() const { return self_; }
  const std::string& certificatePem() const { return self_.certificatePem; }

  // A server certificate (serverAuth) signed by this CA, with a fresh key.
  Credentials issue(const ServerRequest& request) const;

 private:
  explicit Authority(Credentials self) : self_(std::move(self)) {}
  Credentials self_;
};

// Makes OpenSSL in this process take `ca` as the system's trust store (SSL_CERT_FILE), writing its
// certificate under `dir`. Call before the first TLS client context is made.
std::filesystem::path trustInThisProcess(const Authority& ca, const std::filesystem::path& dir);

// Writes `text` to `path`, replacing it.
void writeTextFile(const std::filesystem::path& path, std::string_view text);

}  // namespace hv::testca
