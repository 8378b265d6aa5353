#pragma once
// One link through the built program for the tunnel tests: the relay stand-in granting the link's
// token, hv-handler started at hv://TOKEN with this folder's stand-in desktop tools first on PATH,
// and the address those tools were told to open.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "support/digest.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/relay_standin.hpp"

namespace hv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A whole file's text, or nothing while it does not exist.
inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::optional<std::string> waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
    if (auto text = readFile(path)) return text;
    if (Clock::now() >= until) return std::nullopt;
  }
}

// A loopback port nothing listens on right now, for servers that cannot be told to pick their own.
inline int freeLoopbackPort() {
  asio::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return probe.local_endpoint().port();
}

inline tcp::endpoint loopback(int port) {
  return tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
}

// Sends `text` to an echo behind the tunnel and reads as many bytes back. A failure comes back as
// text in place of the echo, so that the comparison fails with it and the test goes on to show
// the program's log.
inline std::string roundTrip(tcp::socket& client, const std::string& text) {
  boost::system::error_code code;
  asio::write(client, asio::buffer(text), code);
  if (code) return "<write failed: " + code.message() + ">";
  std::string echoed(text.size(), '\0');
  std::size_t got = asio::read(client, asio::buffer(echoed), code);
  if (code) return "<read failed after " + std::to_string(got) + " bytes: " + code.message() + ">";
  return echoed;
}

class TunnelLink {
 public:
  TempDir dir{"hv-tunnel"};
  // Set before start: the words before the program (setpriv and its options, to run it as another
  // user), and a descriptor for its standard error in place of the log file.
  std::vector<std::string> runAs;
  int stderrFd = -1;

  // Starts the stand-in with `config` and the program at hv://`token`; `env` adds to the
  // program's environment (which its client inherits).
  testing::AssertionResult start(StandinConfig config, const std::string& token, Environment env = {}) {
    relay_ = std::make_unique<RelayStandin>(std::move(config));
    if (auto started = relay_->start(); !started) return started;
    Environment base = relay_->handlerEnvironment();
    env.set.insert(base.set.begin(), base.set.end());
    env.set["HV_TEST_DIR"] = dir.path();
    env.unset.insert(env.unset.end(), base.unset.begin(), base.unset.end());
    env.pathFirst.insert(env.pathFirst.begin(), sourceDir() + "/tests/fake-desktop");
    std::vector<std::string> words = runAs;
    words.push_back(handlerExe());
    words.push_back("hv://" + token);
    std::string program = words.front();
    words.erase(words.begin());
    bool started = stderrFd >= 0 ? handler_.startWithStderr(program, words, env, stderrFd)
                                 : handler_.start(program, words, env, logPath());
    if (!started) return testing::AssertionFailure() << handler_.error();
    return testing::AssertionSuccess();
  }

  RelayStandin& relay() { return *relay_; }
  Child& handler() { return handler_; }
  std::string logPath() const { return dir.path() + "/handler.log"; }
  std::string log() const { return readFile(logPath()).value_or(""); }

  // The port in the address the desktop was told to open, once it has been.
  std::optional<int> openedPort(std::chrono::milliseconds limit = 15s) {
    auto opened = waitForFile(dir.path() + "/opened", limit);
    if (!opened) return std::nullopt;
    return std::stoi(opened->substr(opened->rfind(':') + 1));
  }

  // Connects `client` to the tunnel's loopback port, once the desktop has been told to open it.
  testing::AssertionResult connectClient(tcp::socket& client) {
    auto port = openedPort();
    if (!port) return testing::AssertionFailure() << "the program opened no address";
    boost::system::error_code ec;
    client.connect(loopback(*port), ec);
    if (ec) return testing::AssertionFailure() << "connect to port " << *port << ": " << ec.message();
    return testing::AssertionSuccess();
  }

  // The program's exit status, once it has ended by itself.
  std::optional<int> exitStatus(std::chrono::milliseconds limit = 15s) { return handler_.waitExit(limit); }

 private:
  std::unique_ptr<RelayStandin> relay_;
  Child handler_;
};

// Bytes nobody could mistake for a shifted or repeated copy of themselves.
class PatternSource {
 public:
  explicit PatternSource(std::uint64_t seed) : state_(seed | 1) {}
  void fill(std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (i % 8 == 0) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
      }
      data[i] = static_cast<std::uint8_t>(state_ >> (8 * (i % 8)));
    }
  }

 private:
  std::uint64_t state_;
};

// What one end of a transfer saw.
struct Transfer {
  std::uint64_t bytes = 0;
  std::string sha256;
  double seconds = 0;
  boost::system::error_code endedWith;  // how reading ended (eof when the peer closed cleanly)
  double mibPerSecond() const { return seconds > 0 ? bytes / 1048576.0 / seconds : 0; }
};

// Writes `total` pattern bytes in pieces of 64 KiB.
inline Transfer sendPattern(tcp::socket& socket, std::uint64_t total, std::uint64_t seed) {
  Transfer sent;
  Digest digest;
  PatternSource source(seed);
  std::vector<std::uint8_t> piece(65536);
  auto started = Clock::now();
  while (sent.bytes < total) {
    std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - sent.bytes));
    source.fill(piece.data(), size);
    digest.add(piece.data(), size);
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(piece.data(), size), ec);
    if (ec) {
      sent.endedWith = ec;
      break;
    }
    sent.bytes += size;
  }
  sent.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  sent.sha256 = digest.hex();
  return sent;
}

// Reads to the end of the stream; the time runs from the first byte to the end.
inline Transfer receiveAll(tcp::socket& socket) {
  Transfer got;
  Digest digest;
  std::vector<std::uint8_t> piece(65536);
  std::optional<Clock::time_point> first;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(piece), ec);
    if (n > 0 && !first) first = Clock::now();
    digest.add(piece.data(), n);
    got.bytes += n;
    if (ec) {
      got.endedWith = ec;
      break;
    }
  }
  if (first) got.seconds = std::chrono::duration<double>(Clock::now() - *first).count();
  got.sha256 = digest.hex();
  return got;
}

// A service behind the relay: accepts one connection on loopback and hands it to `serve` on a
// thread of its own.
class OneShotService {
 public:
  explicit OneShotService(std::function<void(tcp::socket&)> serve)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (!ec && !abandoned_) serve(socket);
    });
  }
  ~OneShotService() {
    // A service nobody reached still waits in accept: reach it once so it can end.
    if (thread_.joinable()) {
      abandoned_ = true;
      tcp::socket poke(io_);
      boost::system::error_code ignored;
      poke.connect(acceptor_.local_endpoint(ignored), ignored);
      thread_.join();
    }
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Waits for `serve` to return.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> abandoned_{false};
  std::thread thread_;
};

}  // namespace hv::test
