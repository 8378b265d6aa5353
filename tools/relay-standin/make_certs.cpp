/*
 * Builds the test PKI in dir. It makes one trusted CA with certificates for loopback, an RSA
 * variant, a wrong host name and an expired one, plus a second, unrelated CA with its own loopback
 * certificate. Any exception becomes a failed Result naming dir, and files already written stay.
 */
#include "make_certs.hpp"

#include <chrono>
#include <exception>

#include "certs/test_ca.hpp"

namespace standin {

hv::Result<> makeCerts(const std::filesystem::path& dir) {
  using namespace std::chrono;
  using hv::testca::Authority;
  using hv::testca::ServerRequest;
  try {
    const ServerRequest loopback{.dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1", "::1"}};
    auto ca = Authority::create();
    ca.credentials().writeTo(dir, "ca");
    ca.issue(loopback).writeTo(dir, "server");

    ServerRequest rsa = loopback;
    rsa.keyType = hv::testca::KeyType::rsa2048;
    ca.issue(rsa).writeTo(dir, "server-rsa");

    // No IP addresses, so only wrong-host.invalid matches.
    ca.issue({.dnsNames = {"wrong-host.invalid"}}).writeTo(dir, "wrong-host");

    ServerRequest expired = loopback;
    // Valid from thirty days ago until yesterday.
    expired.notBefore = system_clock::now() - days(30);
    expired.notAfter = system_clock::now() - days(1);
    ca.issue(expired).writeTo(dir, "expired");

    auto stranger = Authority::create("hv untrusted test CA");
    stranger.credentials().writeTo(dir, "untrusted-ca");
    stranger.issue(loopback).writeTo(dir, "untrusted");
  } catch (const std::exception& e) {
    return hv::fail(std::string("cannot make certificates in ") + dir.string() + ": " + e.what());
  }
  return {};
}

}  // namespace standin
