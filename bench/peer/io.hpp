#pragma once
// Non-blocking byte streams for the benchmark's two ends: plain TCP, TLS over TCP, and the client
// side of a WebSocket that sends masked binary messages as a browser does. One thread drives each
// stream with poll, so a single TLS session carries both directions at once.

#include <openssl/ssl.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// CLOCK_MONOTONIC in nanoseconds: the same clock in every process of one run.
std::uint64_t nowNs();

[[noreturn]] void die(const std::string& what);

struct IoResult {
  enum Kind { ok, wouldBlock, end, failed } kind = ok;
  std::size_t bytes = 0;
  short wants = 0;  // poll events to wait for when wouldBlock
};

class Transport {
 public:
  explicit Transport(int fd) : fd_(fd) {}
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  virtual IoResult read(std::uint8_t* data, std::size_t size) = 0;
  virtual IoResult write(const std::uint8_t* data, std::size_t size) = 0;
  // Bytes the transport took but has not yet put on the socket (a WebSocket frame half sent).
  virtual bool pending() const { return false; }
  virtual IoResult flush() { return {}; }
  // Bytes already received and decoded but not yet returned by read.
  virtual bool buffered() const { return false; }
  int fd() const { return fd_; }

 protected:
  int fd_;
};

// Blocking helpers on top of the non-blocking transport; die on failure.
void writeAll(Transport& t, const std::uint8_t* data, std::size_t size);
// False at a clean end before `size` bytes.
bool readExact(Transport& t, std::uint8_t* data, std::size_t size);
void waitFor(Transport& t, short events);

// Sockets, connected or accepted, with TCP no-delay on.
int listenLoopback(const std::string& address, std::uint16_t& port);
int acceptOne(int listener);
int connectTo(const std::string& host, std::uint16_t port);
void setNonBlocking(int fd);

std::unique_ptr<Transport> tcpTransport(int fd);

// TLS contexts: a server with a certificate and key, a client that verifies against a CA file.
SSL_CTX* tlsServerContext(const std::string& certFile, const std::string& keyFile);
SSL_CTX* tlsClientContext(const std::string& caFile);
// Handshake on a connected socket (made non-blocking here).
std::unique_ptr<Transport> tlsServer(SSL_CTX* ctx, int fd);
std::unique_ptr<Transport> tlsClient(SSL_CTX* ctx, int fd, const std::string& serverName);
// The negotiated version and suite, e.g. "TLSv1.3 TLS_AES_256_GCM_SHA384".
std::string tlsDescription(Transport& t);

// Upgrades a connected socket at `path` (blocking), then sends every write as masked binary
// messages of at most `messageSize` bytes and returns the payload of the server's data messages.
std::unique_ptr<Transport> wsClient(int fd, const std::string& hostPort, const std::string& path,
                                    std::size_t messageSize);

}  // namespace bench
