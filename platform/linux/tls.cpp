#include "platform/tls.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/ascii.hpp"
#include "platform/linux/tls_stream.hpp"

namespace hv::platform {
namespace {

// Everything but the socket is the same for every relay connection, so one context serves all.
struct RelayContext {
  SSL_CTX* ctx = nullptr;
  std::string failure;
};

// Whether a certificate directory in the colon-separated `dirs` holds an OpenSSL hash link
// ("1a2b3c4d.0").
bool hasHashedCertificates(const std::string& dirs) {
  std::size_t from = 0;
  while (from <= dirs.size()) {
    std::size_t to = std::min(dirs.find(':', from), dirs.size());
    std::string dir = dirs.substr(from, to - from);
    from = to + 1;
    DIR* listing = dir.empty() ? nullptr : ::opendir(dir.c_str());
    if (listing == nullptr) continue;
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
      const char* name = entry->d_name;
      std::size_t hex = 0;
      while (hex < 8 && isHexDigit(name[hex])) ++hex;
      if (hex == 8 && name[8] == '.' && isAsciiDigit(name[9])) {
        found = true;
        break;
      }
    }
    ::closedir(listing);
    if (found) return true;
  }
  return false;
}

// The system's trust store, as OpenSSL's default paths name it (SSL_CERT_DIR, SSL_CERT_FILE and
// their built-in defaults), looked up lazily where it can be: the hashed directory yields the one
// authority a handshake needs, while the bundle file is parsed whole up front (some 25 ms and
// 1.4 MiB for a distribution's bundle). The bundle is read when it is named in SSL_CERT_FILE or
// when no directory holds hashed certificates.
bool useSystemTrustStore(SSL_CTX* ctx) {
  if (SSL_CTX_set_default_verify_dir(ctx) != 1) return false;
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dirs = std::getenv(X509_get_default_cert_dir_env());
  bool named = file != nullptr && *file != '\0';
  if (named || !hasHashedCertificates(dirs != nullptr ? dirs : X509_get_default_cert_dir())) {
    if (SSL_CTX_set_default_verify_file(ctx) != 1) return false;
  }
  // A missing default location is no failure, as with OpenSSL's own default paths.
  ERR_clear_error();
  return true;
}

const RelayContext& relayContext() {
  static const RelayContext context = [] {
    RelayContext made;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
              // No RSA key exchange (no forward secrecy) and no 3DES; TLS 1.3 suites stay default.
              SSL_CTX_set_cipher_list(ctx, "DEFAULT:!kRSA:!3DES") == 1 && useSystemTrustStore(ctx);
    if (!ok) {
      made.failure = tls::describeFailure(nullptr, SSL_ERROR_SSL, 0).message;
      SSL_CTX_free(ctx);
      return made;
    }
    // Every connection is a full handshake: nothing about one relay session is kept for the next.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A record's header and body, and whatever records follow them, in one read from the socket
    // instead of two reads per record.
    SSL_CTX_set_read_ahead(ctx, 1);
    made.ctx = ctx;
    return made;
  }();
  return context;
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the relay has gone; the
// same BIO writing with send(MSG_NOSIGNAL) turns that into an ordinary write error. The records of
// one write but its last go with MSG_MORE, so the kernel sends the write's records together.
int sendNoSignal(BIO* bio, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  int flags = MSG_NOSIGNAL;
#ifdef MSG_MORE
  if (tls::moreRecordsFollow(bio)) flags |= MSG_MORE;
#endif
  errno = 0;
  int sent = static_cast<int>(::send(fd, data, static_cast<std::size_t>(size), flags));
  BIO_clear_retry_flags(bio);
  if (sent <= 0 && BIO_sock_should_retry(sent)) BIO_set_retry_write(bio);
  return sent;
}

const BIO_METHOD* relaySocketMethod() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "relay socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, sendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(socket));
    BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(m, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
    return m;
  }();
  return method;
}

bool isIpLiteral(const std::string& host) {
  in6_addr address;
  return inet_pton(AF_INET, host.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

Error setupFailure() { return tls::describeFailure(nullptr, SSL_ERROR_SSL, 0); }

// Runs the client handshake on the non-blocking socket until it completes or `deadline` passes.
Result<> handshake(SSL* ssl, int fd, Clock::time_point deadline) {
  pollfd wait[2] = {{fd, POLLIN, 0}, {-1, 0, 0}};
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int result = SSL_connect(ssl);
    if (result == 1) return {};
    int sysErrno = errno;
    int code = SSL_get_error(ssl, result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
      return std::unexpected(tls::describeFailure(ssl, code, sysErrno));
    }
    if (!tls::waitFor(wait, code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline)) {
      return fail("tls: handshake timed out", ErrorKind::timedOut);
    }
  }
}

}  // namespace

void prepareTlsClient() {
  (void)relayContext();
  (void)relaySocketMethod();
}

// OpenSSL is the same everywhere this builds: nothing to settle for.
std::string takeTlsNotice() { return {}; }

void configureRelaySocket(NativeSocket socket) {
  int fd = static_cast<int>(socket);
  auto set = [fd](int level, int option, int value) {
    ::setsockopt(fd, level, option, &value, sizeof value);
  };
  set(IPPROTO_TCP, TCP_NODELAY, 1);
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, 15);
  set(IPPROTO_TCP, TCP_KEEPINTVL, 15);
  set(IPPROTO_TCP, TCP_KEEPCNT, 9);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT,
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(relayUnacknowledgedLimit).count()));
}

Result<std::unique_ptr<Stream>> tlsClient(NativeSocket socket, std::string_view host,
                                          Clock::time_point deadline) {
  int fd = static_cast<int>(socket);
  SSL* ssl = nullptr;
  int wakeFd = -1;
  auto giveUp = [&](Error error) -> Result<std::unique_ptr<Stream>> {
    SSL_free(ssl);
    if (wakeFd >= 0) ::close(wakeFd);
    ::close(fd);
    return std::unexpected(std::move(error));
  };

  const RelayContext& context = relayContext();
  if (context.ctx == nullptr) return giveUp(Error{context.failure});
  const BIO_METHOD* method = relaySocketMethod();
  if (method == nullptr) return giveUp(setupFailure());

  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return giveUp(Error{"cannot make the relay socket non-blocking"});
  }
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return giveUp(Error{"cannot make a wake-up descriptor"});

  ssl = SSL_new(context.ctx);
  if (ssl == nullptr) return giveUp(setupFailure());
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return giveUp(setupFailure());
  BIO_set_fd(bio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);

  std::string name(host);
  bool verifiable;
  if (isIpLiteral(name)) {
    // An address is checked against the certificate's IP entries and is never sent as a name.
    verifiable = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    verifiable = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  }
  if (!verifiable) return giveUp(Error{"tls: cannot verify the relay's name " + name});

  // The record buffers (some 17 KiB each way) are let go of as soon as the handshake is done with
  // each, since a spare is dialed while a tunnel starts, when the process is at its largest. After
  // it a connection dialed ahead may wait a while before its first use: it keeps none of them
  // (unless bytes wait in them) until its first read or write sets them up again, to keep.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (auto done = handshake(ssl, fd, deadline); !done) return giveUp(done.error());
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  SSL_free_buffers(ssl);
  return std::make_unique<tls::TlsStream>(fd, ssl, wakeFd);
}

}  // namespace hv::platform
