#pragma once
// Proxies for the e2e tests, on loopback: Debian's squid with a configuration of the test's own,
// a small SOCKS5 server and a CONNECT proxy with interim replies, each noting its requests, a
// proxy that never answers, and a server of PAC scripts.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace hv::test {

struct SquidConfig {
  std::vector<int> connectPorts;                 // the only ports CONNECT may reach (squid's SSL_ports)
  std::map<std::string, std::string> users;      // Basic credentials, checked by basic_ncsa_auth; empty: none asked
};

class Squid {
 public:
  explicit Squid(SquidConfig config);
  ~Squid();

  // Starts squid in the foreground on a free loopback port, and waits until it listens.
  testing::AssertionResult start();
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The access log's lines ("... TCP_TUNNEL/200 ... CONNECT localhost:47003 ..."); squid writes a
  // tunnel's line when the tunnel ends. Waits up to `limit` for at least `atLeast` lines.
  std::vector<std::string> accessLog(std::size_t atLeast = 0, std::chrono::milliseconds limit = 10s) const;
  // The log's CONNECT lines shortened to "STATUS TARGET", e.g. "TCP_TUNNEL/200 localhost:47003".
  std::vector<std::string> connects(std::size_t atLeast = 0, std::chrono::milliseconds limit = 10s) const;

 private:
  SquidConfig config_;
  TempDir dir_{"hv-squid"};
  Child child_;
  int port_ = 0;
};

// Accepts connections on a loopback port and serves each on a thread of its own, until it goes:
// then every connection it accepted or kept is shut down and every thread joined.
class LoopbackServer {
 public:
  using Socket = std::shared_ptr<boost::asio::ip::tcp::socket>;
  explicit LoopbackServer(std::function<void(Socket)> serve);
  ~LoopbackServer();

  int port() const;
  boost::asio::io_context& io() { return io_; }
  // Shuts `socket` down with the accepted ones when the server goes.
  void keep(const Socket& socket);

 private:
  std::function<void(Socket)> serve_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::vector<Socket> sockets_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
};

// Carries bytes both ways between `client` and `target` until both directions have ended, each
// end passed on as a shutdown of sending.
void carryBothWays(boost::asio::ip::tcp::socket& client, boost::asio::ip::tcp::socket& target);

// A SOCKS5 server (RFC 1928, with RFC 1929 credentials when given) that connects where asked and
// carries bytes both ways. Each request is noted as "name HOST:PORT" or "address HOST:PORT", by
// how the client gave the target.
class SocksServer {
 public:
  explicit SocksServer(std::map<std::string, std::string> users = {});

  int port() const { return server_.port(); }
  std::vector<std::string> requests() const;

 private:
  void serve(const LoopbackServer::Socket& client);

  std::map<std::string, std::string> users_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  LoopbackServer server_{[this](LoopbackServer::Socket client) { serve(client); }};  // last: goes first
};

// An HTTP proxy that answers each CONNECT with `interim` (whole interim replies, "HTTP/1.1 100
// Continue\r\n\r\n") before its "200 Connection established", then carries bytes both ways. Each
// request's target is noted.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string interim);

  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> targets() const;

 private:
  void serve(const LoopbackServer::Socket& client);

  std::string interim_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  LoopbackServer server_{[this](LoopbackServer::Socket client) { serve(client); }};  // last: goes first
};

// A web server that hands out one PAC script to every request, or, given none, takes every
// connection and request and never answers.
class PacServer {
 public:
  explicit PacServer(std::optional<std::string> script);

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/proxy.pac"; }
  std::size_t requests() const { return requests_; }

 private:
  void serve(const LoopbackServer::Socket& client);

  std::optional<std::string> script_;
  std::atomic<std::size_t> requests_{0};
  LoopbackServer server_{[this](LoopbackServer::Socket client) { serve(client); }};  // last: goes first
};

// A loopback port nothing listens on right now.
int unusedLoopbackPort();

// A proxy that cannot be reached: it listens, but its backlog is full and never taken from, so a
// connection to it is never made and times out, as to a proxy whose packets are dropped.
class UnansweringProxy {
 public:
  UnansweringProxy();
  std::string address() const;

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<boost::asio::ip::tcp::socket> fillers_;
};

}  // namespace hv::test
