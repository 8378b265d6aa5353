#pragma once
// What the load tests share: a gigabyte-sized pattern both ways with its digests, and the noVNC
// page's WebSocket as a lean client that can keep up with it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "e2e/tunnel_link.hpp"
#include "web/websocket.hpp"

namespace hv::test {

inline constexpr std::uint64_t MiB = 1024 * 1024;
inline constexpr std::uint64_t GiB = 1024 * MiB;

inline void reportTransfer(const char* what, const Transfer& transfer) {
  std::printf("[ LOAD ] %s: %llu bytes in %.1f s = %.1f MiB/s, sha256 %s\n", what,
              static_cast<unsigned long long>(transfer.bytes), transfer.seconds, transfer.mibPerSecond(),
              transfer.sha256.c_str());
}

// Reads exactly `total` bytes (or until the stream ends first).
inline Transfer receiveCount(tcp::socket& socket, std::uint64_t total) {
  Transfer got;
  Digest digest;
  std::vector<std::uint8_t> piece(65536);
  auto started = Clock::now();
  while (got.bytes < total) {
    boost::system::error_code ec;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - got.bytes));
    std::size_t n = socket.read_some(asio::buffer(piece.data(), want), ec);
    digest.add(piece.data(), n);
    got.bytes += n;
    if (ec) {
      got.endedWith = ec;
      break;
    }
  }
  got.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  got.sha256 = digest.hex();
  return got;
}

// The service behind the relay for a both-ways transfer: sends `total` bytes while it reads the
// client's `total`, and ends the tunnel only once it has all of them, so that nothing the client
// sent is still on its way when the program ends with the tunnel.
struct BothWaysService {
  Transfer sent, got;

  void serve(tcp::socket& socket, std::uint64_t total, std::uint64_t seed) {
    std::thread sender([&] { sent = sendPattern(socket, total, seed); });
    got = receiveCount(socket, total);
    sender.join();
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    receiveAll(socket);  // until the relay lets go
  }
};

// The page's WebSocket: masked binary messages out, the server's frames in, without copies.
class PageSocket {
 public:
  // Connects to the program's page server and upgrades at /websockify.
  testing::AssertionResult open(int port) {
    boost::system::error_code ec;
    socket.connect(loopback(port), ec);
    if (ec) return testing::AssertionFailure() << "connect: " << ec.message();
    socket.set_option(tcp::no_delay(true));
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::string request = "GET /websockify HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(socket, asio::buffer(request), ec);
    asio::streambuf head;
    std::size_t n = asio::read_until(socket, head, "\r\n\r\n", ec);
    if (ec) return testing::AssertionFailure() << "upgrade answer: " << ec.message();
    std::string answer(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<long>(n));
    if (!answer.starts_with("HTTP/1.1 101 ")) return testing::AssertionFailure() << answer;
    // The server speaks only after the upgrade, and the relay speaks first after that.
    leftover.assign(asio::buffers_begin(head.data()) + static_cast<long>(n), asio::buffers_end(head.data()));
    return testing::AssertionSuccess();
  }

  // Sends `total` pattern bytes as binary messages of `messageSize`.
  Transfer sendPattern(std::uint64_t total, std::uint64_t seed, std::size_t messageSize) {
    Transfer sent;
    Digest digest;
    PatternSource source(seed);
    static constexpr std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::vector<std::uint8_t> frame(messageSize + 14);
    auto started = Clock::now();
    while (sent.bytes < total) {
      std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(messageSize, total - sent.bytes));
      std::size_t at = 0;
      frame[at++] = 0x82;
      if (size < 126) {
        frame[at++] = static_cast<std::uint8_t>(0x80 | size);
      } else {
        frame[at++] = 0x80 | 126;
        frame[at++] = static_cast<std::uint8_t>(size >> 8);
        frame[at++] = static_cast<std::uint8_t>(size);
      }
      std::copy_n(mask, 4, frame.begin() + static_cast<long>(at));
      at += 4;
      source.fill(frame.data() + at, size);
      digest.add(frame.data() + at, size);
      web::unmask(std::span(frame.data() + at, size), mask, 0);
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(frame.data(), at + size), ec);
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

  // Reads binary messages until the connection ends; `nonBinary` counts any other frame.
  Transfer receiveAll(int& nonBinary) {
    Transfer got;
    Digest digest;
    std::vector<std::uint8_t> payload(70000);
    std::optional<Clock::time_point> first;
    for (;;) {
      std::uint8_t head[10];
      boost::system::error_code ec;
      if (!readExactly(head, 2, ec)) {
        got.endedWith = ec;
        break;
      }
      std::uint64_t size = head[1] & 0x7f;
      std::size_t extra = size == 126 ? 2 : size == 127 ? 8 : 0;
      if (extra && !readExactly(head + 2, extra, ec)) {
        got.endedWith = ec;
        break;
      }
      if (extra) {
        size = 0;
        for (std::size_t i = 0; i < extra; ++i) size = size << 8 | head[2 + i];
      }
      if (payload.size() < size) payload.resize(static_cast<std::size_t>(size));
      if (!readExactly(payload.data(), static_cast<std::size_t>(size), ec)) {
        got.endedWith = ec;
        break;
      }
      if (!first) first = Clock::now();
      // The bridge's close once the relay has ended the tunnel.
      if ((head[0] & 0x0f) == 0x8) break;
      if ((head[0] & 0x0f) != 0x2 || !(head[0] & 0x80) || (head[1] & 0x80)) {
        ++nonBinary;
        continue;
      }
      digest.add(payload.data(), static_cast<std::size_t>(size));
      got.bytes += size;
    }
    if (first) got.seconds = std::chrono::duration<double>(Clock::now() - *first).count();
    got.sha256 = digest.hex();
    return got;
  }

  asio::io_context io;
  tcp::socket socket{io};

 private:
  bool readExactly(std::uint8_t* into, std::size_t size, boost::system::error_code& ec) {
    std::size_t from = std::min(size, leftover.size());
    std::copy_n(leftover.begin(), from, into);
    leftover.erase(leftover.begin(), leftover.begin() + static_cast<long>(from));
    if (from < size) asio::read(socket, asio::buffer(into + from, size - from), ec);
    return !ec;
  }

  std::vector<std::uint8_t> leftover;
};

}  // namespace hv::test
