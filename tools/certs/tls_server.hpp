#pragma once
// A TLS server on loopback for tests of the relay client: each accepted connection completes its
// handshake and is then served on a thread of its own by a function the test gives.

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "certs/test_ca.hpp"

namespace hv::testca {

class TlsServer;

// One accepted connection after its handshake, with a blocking socket.
struct ServerSession {
  SSL* ssl;
  std::string serverName;  // the name the client sent (SNI), empty when it sent none
  TlsServer& server;

  // Reads into `buffer`: the count, 0 at the client's close-notify, -1 on any other end or failure.
  long read(std::span<std::uint8_t> buffer);
  bool write(std::span<const std::uint8_t> data);
  // Sends back everything it reads until the client ends; returns how the client ended (read's 0/-1).
  long echo();
};

struct ServerOptions {
  Credentials credentials;
  std::string address = "127.0.0.1";  // a loopback address, IPv4 or IPv6
  int minVersion = TLS1_2_VERSION;
  int maxVersion = TLS1_3_VERSION;
  std::string cipherList;  // TLS 1.2 and older; empty keeps the library's default
};

class TlsServer {
 public:
  using Serve = std::function<void(ServerSession&)>;

  // Listens on an ephemeral port; throws std::runtime_error when it cannot.
  TlsServer(ServerOptions options, Serve serve);
  ~TlsServer();  // stops accepting, ends the sessions' sockets, joins every thread
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Handshakes that failed on the server's side, as the library's reason texts.
  std::vector<std::string> handshakeFailures() const;
  // For sessions that must hold their connection open without touching it.
  void waitUntilStopping();

 private:
  void acceptLoop();
  void serveConnection(int fd);

  Serve serve_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable stoppingChanged_;
  bool stopping_ = false;
  std::vector<int> sockets_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> failures_;

  std::thread acceptor_;
};

}  // namespace hv::testca
