#pragma once
// The browser's side of a WebSocket for tests: client frames, a parser for the server's frames, a
// loopback socket pair, and a response writer that hands one end of the pair to the handler.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "web/http_handler.hpp"

namespace hv::test {

using WsBytes = std::vector<std::uint8_t>;

// How a client frame spells its payload length.
enum class LengthForm { shortest, with16, with64 };

struct ClientFrame {
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits, 0-7
  std::uint8_t opcode = 0x2;
  WsBytes payload;
  std::optional<std::array<std::uint8_t, 4>> mask = std::array<std::uint8_t, 4>{0x37, 0xfa, 0x21, 0x3d};
  LengthForm lengthForm = LengthForm::shortest;
  std::optional<std::uint64_t> claimedLength;  // a length field that lies about the payload
};

WsBytes encodeClientFrame(const ClientFrame& frame);
WsBytes closePayload(std::uint16_t code);

struct ServerFrame {
  bool fin = false;
  bool masked = false;
  std::uint8_t opcode = 0;
  WsBytes payload;
};

// Splits bytes the server wrote into frames; fails on a cut-off frame.
Result<std::vector<ServerFrame>> parseServerFrames(const WsBytes& bytes);

// A connected pair of loopback TCP sockets: first is the server's (accepted) end.
std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopbackSocketPair();

// Reads one whole server frame from a blocking socket.
Result<ServerFrame> readServerFrame(boost::asio::ip::tcp::socket& socket);

// Reads what the server answered up to and including the blank line; empty at a clean end.
std::string readHttpHead(boost::asio::ip::tcp::socket& socket);

// Plays the web server for one request: records what is sent and hands over `socket` on hijack.
class FakeResponseWriter : public web::ResponseWriter {
 public:
  explicit FakeResponseWriter(std::optional<boost::asio::ip::tcp::socket> socket = std::nullopt)
      : socket_(std::move(socket)) {}

  Result<> send(web::Response response) override {
    sent.push_back(std::move(response));
    return {};
  }
  Result<boost::asio::ip::tcp::socket> hijack(std::string& pending) override {
    ++hijacks;
    if (!socket_) return fail("hijacking is not supported");
    pending = pendingBytes;
    auto socket = std::move(*socket_);
    socket_.reset();
    return socket;
  }
  std::string remoteAddress() const override { return "127.0.0.1:50123"; }

  std::vector<web::Response> sent;
  int hijacks = 0;
  std::string pendingBytes;  // what the "server" read past the request head

 private:
  std::optional<boost::asio::ip::tcp::socket> socket_;
};

// A WebSocket upgrade request as the noVNC page makes it, for `host` ("127.0.0.1:PORT").
web::Request upgradeRequest(const std::string& host);
// The same as it goes on the wire, with the Origin given.
std::string upgradeRequestText(const std::string& host, const std::string& origin);

}  // namespace hv::test
