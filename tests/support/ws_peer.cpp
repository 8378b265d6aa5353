/*
 * Test-side WebSocket helpers. They encode client frames with fields that can be set freely (FIN,
 * reserved bits, claimed length, length form, optional mask), so malformed frames can be sent.
 * They decode server frames from a buffer, or read exactly one frame from a socket. They also make
 * connected loopback socket pairs and build the HTTP upgrade request, either as a request object
 * or as raw text. readServerFrame reads as many bytes as one frame's header announces and then
 * decodes them with parseOne.
 */
#include "support/ws_peer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

namespace hv::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

WsBytes encodeClientFrame(const ClientFrame& frame) {
  WsBytes out;
  // FIN goes in bit 7, the three rsv bits in bits 6–4 and the opcode in the low nibble. For
  // example, fin with opcode 1 gives 0x81. Masking the values keeps an out-of-range field from
  // spilling into its neighbours.
  out.push_back(static_cast<std::uint8_t>((frame.fin ? 0x80 : 0) | ((frame.rsv & 7) << 4) | (frame.opcode & 0x0f)));
  // A claimedLength replaces the real size, so the header can announce more or fewer bytes than
  // actually follow.
  std::uint64_t n = frame.claimedLength.value_or(frame.payload.size());
  std::uint8_t maskBit = frame.mask ? 0x80 : 0;
  LengthForm form = frame.lengthForm;
  // Only shortest is resolved here: up to 125 takes one byte, 126 to 65535 the 16-bit form, and
  // anything larger the 64-bit form. An explicit with16 or with64 is kept even for small lengths,
  // which gives a non-minimal encoding.
  if (form == LengthForm::shortest) form = n < 126 ? LengthForm::shortest : n <= 0xffff ? LengthForm::with16 : LengthForm::with64;
  if (form == LengthForm::shortest) {
    out.push_back(static_cast<std::uint8_t>(maskBit | n));
  } else if (form == LengthForm::with16) {
    out.push_back(maskBit | 126);
    // Big-endian: 300 is written as 0x01 0x2c.
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  // The mask key follows the length, and each payload byte is XORed with key byte i % 4.
  if (frame.mask) out.insert(out.end(), frame.mask->begin(), frame.mask->end());
  for (std::size_t i = 0; i < frame.payload.size(); ++i)
    out.push_back(frame.mask ? frame.payload[i] ^ (*frame.mask)[i % 4] : frame.payload[i]);
  return out;
}

WsBytes closePayload(std::uint16_t code) {
  // The close code in network order: 1000 becomes 0x03 0xe8.
  return {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
}

namespace {

// Parses one frame at `at`; none when the bytes end first.
std::optional<ServerFrame> parseOne(const WsBytes& bytes, std::size_t& at) {
  // `at` never exceeds the size, so these subtractions cannot underflow. Comparing what remains,
  // instead of adding pos + n, avoids overflow when a 64-bit length is huge.
  if (bytes.size() - at < 2) return std::nullopt;
  ServerFrame frame;
  frame.fin = bytes[at] & 0x80;
  frame.opcode = bytes[at] & 0x0f;
  frame.masked = bytes[at + 1] & 0x80;
  std::uint64_t n = bytes[at + 1] & 0x7f;
  std::size_t pos = at + 2;
  // In the 7-bit field, 126 and 127 announce an extended length of 2 or 8 bytes.
  std::size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
  if (bytes.size() - pos < extra) return std::nullopt;
  if (extra) {
    n = 0;
    for (std::size_t i = 0; i < extra; ++i) n = (n << 8) | bytes[pos + i];
    pos += extra;
  }
  std::array<std::uint8_t, 4> mask{};
  if (frame.masked) {
    if (bytes.size() - pos < 4) return std::nullopt;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), 4, mask.begin());
    pos += 4;
  }
  if (bytes.size() - pos < n) return std::nullopt;
  frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
  if (frame.masked)
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  // `at` moves only when a whole frame was parsed. On failure it still marks where the cut-off
  // frame starts.
  at = pos + n;
  return frame;
}

}  // namespace

// The frames must fill the buffer exactly. For example, the frame 0x81 0x00 followed by one stray
// byte fails with "cut-off frame at byte 2". An empty buffer gives no frames.
Result<std::vector<ServerFrame>> parseServerFrames(const WsBytes& bytes) {
  std::vector<ServerFrame> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto frame = parseOne(bytes, at);
    if (!frame) return fail("cut-off frame at byte " + std::to_string(at));
    frames.push_back(std::move(*frame));
  }
  return frames;
}

std::pair<tcp::socket, tcp::socket> loopbackSocketPair() {
  // One context for every pair: the sockets are used with blocking calls only.
  static asio::io_context context;
  // Port 0 gets a free port. Connecting before accept works because the kernel completes the
  // handshake into the listen backlog.
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  // The server end comes first. The acceptor closes on return, while both sockets stay open.
  return {std::move(server), std::move(client)};
}

Result<ServerFrame> readServerFrame(tcp::socket& socket) {
  WsBytes bytes(2);
  boost::system::error_code ec;
  auto readExactly = [&](std::size_t n) -> bool {
    // Reads into the last n bytes, so each step grows the buffer first and then fills its tail.
    std::size_t start = bytes.size() - n;
    asio::read(socket, asio::buffer(bytes.data() + start, n), ec);
    return !ec;
  };
  if (!readExactly(2)) return fail(ec == asio::error::eof ? "EOF" : ec.message());
  std::uint64_t n = bytes[1] & 0x7f;
  std::size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
  // The mask key is counted with the extended length, so one read fetches both.
  if (bytes[1] & 0x80) extra += 4;
  bytes.resize(2 + extra);
  if (extra && !readExactly(extra)) return fail(ec.message());
  if (n >= 126) {
    n = 0;
    // The extended length sits right after the first two bytes, before the mask key. For example,
    // 126 followed by 0x01 0x00 gives 256.
    for (std::size_t i = 0; i < ((bytes[1] & 0x7f) == 126 ? 2u : 8u); ++i) n = (n << 8) | bytes[2 + i];
  }
  bytes.resize(bytes.size() + n);
  if (n && !readExactly(n)) return fail(ec.message());
  std::size_t at = 0;
  // The buffer now holds exactly one complete frame, so parseOne returns a value here.
  return *parseOne(bytes, at);
}

std::string readHttpHead(tcp::socket& socket) {
  std::string head;
  char c;
  boost::system::error_code ec;
  while (!head.ends_with("\r\n\r\n")) {
    // Reads one byte at a time so that nothing past the blank line is consumed. On an error or EOF
    // it returns what it has, which then lacks the terminator.
    if (asio::read(socket, asio::buffer(&c, 1), ec) != 1) break;
    head += c;
  }
  return head;
}

web::Request upgradeRequest(const std::string& host) {
  // 11 stands for HTTP/1.1. The key is fixed, so every handshake is the same, and Origin matches
  // Host.
  web::Request request{web::http::verb::get, "/websockify", 11};
  request.set(web::http::field::host, host);
  request.set(web::http::field::connection, "Upgrade");
  request.set(web::http::field::upgrade, "websocket");
  request.set("Sec-WebSocket-Version", "13");
  request.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(web::http::field::origin, "http://" + host);
  return request;
}

std::string upgradeRequestText(const std::string& host, const std::string& origin) {
  // The same handshake as raw text, with a separate origin so that a mismatched Origin can be
  // tried.
  return "GET /websockify HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

}  // namespace hv::test
