#include "peer/io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace bench {

std::uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

void die(const std::string& what) {
  char ssl[256] = "";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, ssl, sizeof ssl);
  std::fprintf(stderr, "hv-bench-peer: %s%s%s%s%s\n", what.c_str(), errno ? ": " : "", errno ? std::strerror(errno) : "",
               ssl[0] ? ": " : "", ssl);
  std::exit(1);
}

Transport::~Transport() { ::close(fd_); }

void waitFor(Transport& t, short events) {
  pollfd p{t.fd(), events, 0};
  while (::poll(&p, 1, 30000) <= 0) {
    if (errno != EINTR) {
      errno = 0;
      die("no progress for 30 s");
    }
  }
}

void writeAll(Transport& t, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size || t.pending()) {
    IoResult r = done < size ? t.write(data + done, size - done) : t.flush();
    if (r.kind == IoResult::failed || r.kind == IoResult::end) die("write failed");
    if (r.kind == IoResult::wouldBlock) {
      waitFor(t, r.wants);
      continue;
    }
    done += r.bytes;
  }
}

bool readExact(Transport& t, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    IoResult r = t.read(data + done, size - done);
    if (r.kind == IoResult::failed) die("read failed");
    if (r.kind == IoResult::end) return false;
    if (r.kind == IoResult::wouldBlock) {
      waitFor(t, r.wants);
      continue;
    }
    done += r.bytes;
  }
  return true;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) die("fcntl");
}

namespace {

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

IoResult fromErrno(long n) {
  if (n > 0) return {IoResult::ok, std::size_t(n)};
  if (n == 0) return {IoResult::end};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {IoResult::wouldBlock, 0, 0};
  if (errno == ECONNRESET || errno == EPIPE) return {IoResult::end};
  return {IoResult::failed};
}

class TcpTransport final : public Transport {
 public:
  using Transport::Transport;
  IoResult read(std::uint8_t* data, std::size_t size) override {
    IoResult r = fromErrno(::recv(fd_, data, size, 0));
    r.wants = POLLIN;
    return r;
  }
  IoResult write(const std::uint8_t* data, std::size_t size) override {
    IoResult r = fromErrno(::send(fd_, data, size, MSG_NOSIGNAL));
    if (r.kind == IoResult::end) r.kind = IoResult::failed;
    r.wants = POLLOUT;
    return r;
  }
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(int fd, SSL* ssl) : Transport(fd), ssl_(ssl) {}
  ~TlsTransport() override { SSL_free(ssl_); }

  IoResult read(std::uint8_t* data, std::size_t size) override {
    std::size_t got = 0;
    errno = 0;
    if (SSL_read_ex(ssl_, data, size, &got) == 1) return {IoResult::ok, got};
    return failure(SSL_get_error(ssl_, 0));
  }
  IoResult write(const std::uint8_t* data, std::size_t size) override {
    std::size_t wrote = 0;
    errno = 0;
    if (SSL_write_ex(ssl_, data, size, &wrote) == 1) return {IoResult::ok, wrote};
    IoResult r = failure(SSL_get_error(ssl_, 0));
    if (r.kind == IoResult::end) r.kind = IoResult::failed;
    return r;
  }
  SSL* ssl() const { return ssl_; }

 private:
  IoResult failure(int code) {
    switch (code) {
      case SSL_ERROR_WANT_READ: return {IoResult::wouldBlock, 0, POLLIN};
      case SSL_ERROR_WANT_WRITE: return {IoResult::wouldBlock, 0, POLLOUT};
      case SSL_ERROR_ZERO_RETURN: return {IoResult::end};
      case SSL_ERROR_SYSCALL:
        // The peer's process ended without close-notify: an end all the same for a benchmark.
        ERR_clear_error();
        return {IoResult::end};
      default: return {IoResult::failed};
    }
  }

  SSL* ssl_;
};

// The client side of RFC 6455 as a browser speaks it: every message masked with a fresh key.
class WsClientTransport final : public Transport {
 public:
  WsClientTransport(int fd, std::size_t messageSize, std::vector<std::uint8_t> early)
      : Transport(fd), messageSize_(messageSize), in_(std::max<std::size_t>(256 * 1024, early.size())) {
    std::memcpy(in_.data(), early.data(), early.size());
    inEnd_ = early.size();
    out_.reserve(messageSize + 14);
    seed_ = nowNs() | 1;
  }

  IoResult write(const std::uint8_t* data, std::size_t size) override {
    if (pending()) {
      IoResult r = flush();
      if (r.kind != IoResult::ok) return r;
    }
    std::size_t n = std::min(size, messageSize_);
    out_.clear();
    out_.push_back(0x82);
    if (n < 126) {
      out_.push_back(std::uint8_t(0x80 | n));
    } else if (n <= 0xffff) {
      out_.insert(out_.end(), {0x80 | 126, std::uint8_t(n >> 8), std::uint8_t(n)});
    } else {
      out_.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(std::uint8_t(std::uint64_t(n) >> shift));
    }
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    std::uint8_t mask[4];
    std::memcpy(mask, &seed_, 4);
    out_.insert(out_.end(), mask, mask + 4);
    std::size_t at = out_.size();
    out_.resize(at + n);
    std::uint64_t word;
    std::uint8_t pattern[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
    std::memcpy(&word, pattern, 8);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, data + i, 8);
      chunk ^= word;
      std::memcpy(out_.data() + at + i, &chunk, 8);
    }
    for (; i < n; ++i) out_[at + i] = data[i] ^ mask[i % 4];
    outPos_ = 0;
    IoResult r = flush();
    if (r.kind == IoResult::failed) return r;
    return {IoResult::ok, n};
  }

  bool pending() const override { return outPos_ < out_.size(); }

  IoResult flush() override {
    while (pending()) {
      IoResult r = fromErrno(::send(fd_, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL));
      if (r.kind == IoResult::end) r.kind = IoResult::failed;
      if (r.kind != IoResult::ok) {
        r.wants = POLLOUT;
        return r;
      }
      outPos_ += r.bytes;
    }
    return {};
  }

  IoResult read(std::uint8_t* data, std::size_t size) override {
    for (;;) {
      if (remaining_ > 0 && inPos_ < inEnd_) {
        std::size_t n = std::size_t(std::min<std::uint64_t>({remaining_, inEnd_ - inPos_, isData_ ? size : ~std::size_t{0}}));
        if (isData_) std::memcpy(data, in_.data() + inPos_, n);
        inPos_ += n;
        remaining_ -= n;
        if (isData_) return {IoResult::ok, n};
        continue;
      }
      if (remaining_ == 0 && parseHeader()) {
        if (closed_) return {IoResult::end};
        continue;
      }
      if (inPos_ > 0 && (inPos_ == inEnd_ || inPos_ > in_.size() / 2)) {
        std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
        inEnd_ -= inPos_;
        inPos_ = 0;
      }
      IoResult r = fromErrno(::recv(fd_, in_.data() + inEnd_, in_.size() - inEnd_, 0));
      if (r.kind != IoResult::ok) {
        r.wants = POLLIN;
        return r;
      }
      inEnd_ += r.bytes;
    }
  }

 private:
  // A whole header at inPos_ is taken; false while it is incomplete.
  bool parseHeader() {
    std::size_t have = inEnd_ - inPos_;
    if (have < 2) return false;
    const std::uint8_t* h = in_.data() + inPos_;
    std::size_t need = 2;
    std::uint64_t length = h[1] & 0x7f;
    if (length == 126) need = 4;
    if (length == 127) need = 10;
    if (h[1] & 0x80) need += 4;  // a server never masks, but read past a key all the same
    if (have < need) return false;
    if (length == 126) length = std::uint64_t(h[2]) << 8 | h[3];
    if (length == 127) {
      length = 0;
      for (int i = 2; i < 10; ++i) length = length << 8 | h[i];
    }
    std::uint8_t opcode = h[0] & 0x0f;
    isData_ = opcode <= 2;
    closed_ = opcode == 8;
    remaining_ = length;
    inPos_ += need;
    return true;
  }

  std::size_t messageSize_;
  std::vector<std::uint8_t> out_;
  std::size_t outPos_ = 0;
  std::vector<std::uint8_t> in_;
  std::size_t inPos_ = 0, inEnd_ = 0;
  std::uint64_t remaining_ = 0;
  bool isData_ = false;
  bool closed_ = false;
  std::uint64_t seed_;
};

void handshake(SSL* ssl, int fd, bool server) {
  for (;;) {
    int result = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (result == 1) return;
    int code = SSL_get_error(ssl, result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) die("TLS handshake failed");
    pollfd p{fd, short(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    ::poll(&p, 1, 10000);
  }
}

}  // namespace

int listenLoopback(const std::string& address, std::uint16_t& port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) die("bad listen address " + address);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t length = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
    die("listen on " + address);
  port = ntohs(a.sin_port);
  return fd;
}

int acceptOne(int listener) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) die("accept");
  noDelay(fd);
  return fd;
}

int connectTo(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
    die("cannot resolve " + host);
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) die("connect to " + host + ":" + std::to_string(port));
  noDelay(fd);
  return fd;
}

std::unique_ptr<Transport> tcpTransport(int fd) {
  setNonBlocking(fd);
  return std::make_unique<TcpTransport>(fd);
}

SSL_CTX* tlsServerContext(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    die("server certificate " + certFile);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

SSL_CTX* tlsClientContext(const std::string& caFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx || SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) die("CA file " + caFile);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

std::unique_ptr<Transport> tlsServer(SSL_CTX* ctx, int fd) {
  setNonBlocking(fd);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  handshake(ssl, fd, true);
  return std::make_unique<TlsTransport>(fd, ssl);
}

std::unique_ptr<Transport> tlsClient(SSL_CTX* ctx, int fd, const std::string& serverName) {
  setNonBlocking(fd);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, serverName.c_str());
  SSL_set1_host(ssl, serverName.c_str());
  handshake(ssl, fd, false);
  return std::make_unique<TlsTransport>(fd, ssl);
}

std::string tlsDescription(Transport& t) {
  auto* tls = dynamic_cast<TlsTransport*>(&t);
  if (!tls) return "plain";
  return std::string(SSL_get_version(tls->ssl())) + " " + SSL_get_cipher_name(tls->ssl());
}

std::unique_ptr<Transport> wsClient(int fd, const std::string& hostPort, const std::string& path,
                                    std::size_t messageSize) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\nOrigin: http://" + hostPort +
                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != long(request.size())) die("upgrade request");
  std::string head;
  char piece[4096];
  std::size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    long n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) die("upgrade answer");
    head.append(piece, std::size_t(n));
  }
  if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
    errno = 0;
    die("upgrade refused: " + head.substr(0, head.find("\r\n")));
  }
  std::vector<std::uint8_t> early(head.begin() + long(end) + 4, head.end());
  setNonBlocking(fd);
  return std::make_unique<WsClientTransport>(fd, messageSize, std::move(early));
}

}  // namespace bench
