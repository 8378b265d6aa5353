#include "certs/test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace hv::testca {
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

[[noreturn]] void fault(std::string_view what) {
  std::string message(what);
  if (unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

void check(bool ok, std::string_view what) {
  if (!ok) fault(what);
}

KeyPtr makeKey(KeyType type) {
  EVP_PKEY* key = type == KeyType::rsa2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  check(key != nullptr, "key generation failed");
  return KeyPtr(key);
}

std::string privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key failed");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate failed");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

KeyPtr readKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  check(key != nullptr, "reading a key failed");
  return key;
}

CertPtr readCertificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  check(cert != nullptr, "reading a certificate failed");
  return cert;
}

void setName(X509_NAME* name, std::string_view commonName) {
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("hv-handler tests"), -1,
                                   -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(
                                           std::string(commonName).c_str()),
                                       -1, -1, 0) == 1,
        "setting a name failed");
}

// A new certificate with a random serial, the given validity and public key; unsigned.
CertPtr newCertificate(EVP_PKEY* key, SystemClock::time_point notBefore,
                       SystemClock::time_point notAfter) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "making a certificate failed");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "setting the version failed");

  BnPtr serial(BN_new());
  check(serial && BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "setting the serial failed");

  auto seconds = [](SystemClock::time_point t) {
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   t.time_since_epoch()).count());
  };
  check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), seconds(notBefore)) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), seconds(notAfter)) != nullptr,
        "setting the validity failed");
  check(X509_set_pubkey(cert.get(), key) == 1, "setting the public key failed");
  return cert;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  check(ext && X509_add_ext(cert, ext.get(), -1) == 1, "adding an extension failed");
}

void sign(X509* cert, EVP_PKEY* key) {
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signing a certificate failed");
}

}  // namespace

Authority Authority::create(std::string_view commonName) {
  KeyPtr key = makeKey(KeyType::ecdsaP256);
  CertPtr cert = newCertificate(key.get(), SystemClock::now() - std::chrono::hours(1),
                                SystemClock::now() + std::chrono::days(365));
  setName(X509_get_subject_name(cert.get()), commonName);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1,
        "setting the issuer failed");
  addExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  sign(cert.get(), key.get());
  return Authority(Credentials{certPem(cert.get()), privateKeyPem(key.get())});
}

Credentials Authority::issue(const ServerRequest& request) const {
  CertPtr caCert = readCertificate(self_.certificatePem);
  KeyPtr caKey = readKey(self_.keyPem);

  KeyPtr key = makeKey(request.keyType);
  CertPtr cert = newCertificate(key.get(), request.notBefore, request.notAfter);
  std::string commonName = !request.dnsNames.empty()      ? request.dnsNames.front()
                           : !request.ipAddresses.empty() ? request.ipAddresses.front()
                                                          : std::string("hv test server");
  setName(X509_get_subject_name(cert.get()), commonName);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) == 1,
        "setting the issuer failed");

  std::string altNames;
  for (const auto& name : request.dnsNames) altNames += (altNames.empty() ? "" : ",") + ("DNS:" + name);
  for (const auto& ip : request.ipAddresses) altNames += (altNames.empty() ? "" : ",") + ("IP:" + ip);

  addExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), caCert.get(), NID_key_usage,
               request.keyType == KeyType::rsa2048 ? "critical,digitalSignature,keyEncipherment"
                                                   : "critical,digitalSignature");
  addExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), caCert.get(), NID_subject_key_identifier, "hash");
  addExtension(cert.get(), caCert.get(), NID_authority_key_identifier, "keyid:always");
  if (!altNames.empty()) addExtension(cert.get(), caCert.get(), NID_subject_alt_name, altNames);
  sign(cert.get(), caKey.get());
  return Credentials{certPem(cert.get()), privateKeyPem(key.get())};
}

PemFiles Credentials::writeTo(const std::filesystem::path& dir, std::string_view name) const {
  std::filesystem::create_directories(dir);
  PemFiles files{dir / (std::string(name) + ".pem"), dir / (std::string(name) + ".key")};
  writeTextFile(files.certificate, certificatePem);
  writeTextFile(files.key, keyPem);
  std::filesystem::permissions(files.key, std::filesystem::perms::owner_read |
                                              std::filesystem::perms::owner_write);
  return files;
}

std::filesystem::path trustInThisProcess(const Authority& ca, const std::filesystem::path& dir) {
  auto files = ca.credentials().writeTo(dir, "trusted-ca");
  ::setenv("SSL_CERT_FILE", files.certificate.c_str(), 1);
  return files.certificate;
}

void writeTextFile(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace hv::testca
