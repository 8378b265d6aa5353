#pragma once
// Proxies for the e2e tests, on loopback: Debian's squid with a configuration of the test's own,
// and a small SOCKS5 server that notes each request.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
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

// A SOCKS5 server (RFC 1928, with RFC 1929 credentials when given) that connects where asked and
// carries bytes both ways. Each request is noted as "name HOST:PORT" or "address HOST:PORT", by
// how the client gave the target.
class SocksServer {
 public:
  explicit SocksServer(std::map<std::string, std::string> users = {});
  ~SocksServer();

  int port() const;
  std::vector<std::string> requests() const;

 private:
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> client);

  std::map<std::string, std::string> users_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
};

// A loopback port nothing listens on right now.
int unusedLoopbackPort();

}  // namespace hv::test
