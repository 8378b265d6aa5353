/*
 * Runs a blocking TLS server for tests. The constructor builds an OpenSSL context from the
 * options' PEM texts, binds a listener on an ephemeral port, and starts an acceptor thread. The
 * acceptor gives each accepted socket its own thread, which runs the handshake and then either
 * hands a ServerSession to the test's function or records why the handshake failed. The socket
 * list, session threads, failures and stopping flag are shared under one mutex. The destructor
 * sets stopping and shuts every socket down so blocked calls return, then joins the acceptor
 * before the sessions.
 */
#include "certs/tls_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

namespace hv::testca {
namespace {

// Builds the message from the earliest queued OpenSSL error (left blank when none is queued) and
// the text for the current errno.
[[noreturn]] void fault(const std::string& what) {
  char text[256] = "";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, text, sizeof text);
  throw std::runtime_error(what + ": " + text + " " + std::strerror(errno));
}

// A server context with the options' credentials and protocol versions.
SSL_CTX* serverContext(const ServerOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) fault("server context");
  BIO* certBio = BIO_new_mem_buf(options.credentials.certificatePem.data(),
                                 static_cast<int>(options.credentials.certificatePem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(options.credentials.keyPem.data(),
                                static_cast<int>(options.credentials.keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  // Stops at the first failing step, and an empty cipherList skips the cipher call. The context
  // takes its own reference to the certificate and key, so the frees below run whether or not this
  // succeeded; X509_free and EVP_PKEY_free ignore null.
  bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
            SSL_CTX_set_min_proto_version(ctx, options.minVersion) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, options.maxVersion) == 1 &&
            (options.cipherList.empty() ||
             SSL_CTX_set_cipher_list(ctx, options.cipherList.c_str()) == 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    fault("server credentials");
  }
  return ctx;
}

// A socket listening on an ephemeral port of `address` (IPv4 or IPv6), which lands in `port`; -1,
// with errno telling why, when it cannot.
int listenOn(const std::string& address, std::uint16_t& port) {
  bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage bound{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  int listener = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&bound), length) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return -1;
  }
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return listener;
}

}  // namespace

long ServerSession::read(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  if (SSL_read_ex(ssl, buffer.data(), buffer.size(), &got) == 1) return static_cast<long>(got);
  // SSL_ERROR_ZERO_RETURN means the client sent close-notify; a reset or shut-down socket gives
  // -1. Clearing the queue keeps stale errors on this thread out of later reports.
  long how = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  ERR_clear_error();
  return how;
}

bool ServerSession::write(std::span<const std::uint8_t> data) {
  std::size_t wrote = 0;
  // An empty span writes nothing and counts as success.
  bool ok = data.empty() || SSL_write_ex(ssl, data.data(), data.size(), &wrote) == 1;
  ERR_clear_error();
  return ok;
}

long ServerSession::echo() {
  // Each round sends back exactly the bytes that one read returned before it reads again.
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    long got = read(buffer);
    if (got <= 0) return got;
    if (!write({buffer.data(), static_cast<std::size_t>(got)})) return -1;
  }
}

TlsServer::TlsServer(ServerOptions options, Serve serve) : serve_(std::move(serve)) {
  // Writing to a client that has gone must fail the write, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  ctx_ = serverContext(options);
  listener_ = listenOn(options.address, port_);
  // A constructor that throws runs no destructor, so the context is freed here by hand.
  if (listener_ < 0) {
    SSL_CTX_free(ctx_);
    fault("listening on " + options.address);
  }
  // Started last, so the thread sees ctx_ and listener_ already set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Shutting down rather than closing wakes sessions blocked in reads, while each descriptor
    // stays its session's to close.
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  stoppingChanged_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // The listener's shutdown makes accept4 fail, which ends the acceptor's loop.
  acceptor_.join();
  // No session starts after the acceptor ended.
  for (auto& session : sessions_) session.join();
  ::close(listener_);
  SSL_CTX_free(ctx_);
}

std::vector<std::string> TlsServer::handshakeFailures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

void TlsServer::waitUntilStopping() {
  std::unique_lock lock(mutex_);
  // The predicate makes a call that comes after stopping return at once, and it absorbs spurious
  // wakeups.
  stoppingChanged_.wait(lock, [this] { return stopping_; });
}

void TlsServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted or aborted connections are retried. Any other error, such as the one after the
      // listener's shutdown, ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    // Checked under the lock because the destructor has already shut down the known sockets, so a
    // session started now would never be woken.
    if (stopping_) {
      ::close(fd);
      return;
    }
    sockets_.push_back(fd);
    sessions_.emplace_back([this, fd] { serveConnection(fd); });
  }
}

void TlsServer::serveConnection(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    // Null when the client sent no SNI.
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    ServerSession session{ssl, name ? name : "", *this};
    serve_(session);
  } else {
    unsigned long code = ERR_get_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    std::lock_guard lock(mutex_);
    // Only the first queued error's reason is kept; when the queue is empty, a generic text is
    // stored.
    failures_.push_back(reason ? reason : "handshake failed");
  }
  ERR_clear_error();
  SSL_free(ssl);
  // The descriptor is closed only here, after its last use; the destructor merely shuts it down.
  std::lock_guard lock(mutex_);
  // Removed under the lock before closing, so the destructor never shuts down this number after it
  // may have been reused.
  std::erase(sockets_, fd);
  ::close(fd);
}

}  // namespace hv::testca
