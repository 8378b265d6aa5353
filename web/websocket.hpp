#pragma once
// The server side of RFC 6455 for the noVNC page: the upgrade, a pure frame decoder, and a
// connection that one thread reads while another writes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/stream.hpp"
#include "web/http_handler.hpp"

namespace hv::web {

namespace wsOpcode {
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t close = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
}  // namespace wsOpcode

namespace wsCloseCode {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t tooBig = 1009;
inline constexpr std::uint16_t internalError = 1011;
}  // namespace wsCloseCode

enum class WsMessageType { text, binary };

struct WsMessage {
  WsMessageType type = WsMessageType::binary;
  std::vector<std::uint8_t> payload;
};

// What the decoder makes of the bytes the browser sent.
struct WsEvent {
  enum class Kind {
    message,    // a whole data message, fragments joined
    ping,       // answer with a pong carrying `payload`
    pong,       // nothing to do
    close,      // echo `closeCode` (none: an empty close), then stop reading
    violation,  // answer with a close of `closeCode`, then stop reading; `reason` says why
  };
  Kind kind = Kind::message;
  WsMessageType type = WsMessageType::binary;  // for messages
  std::vector<std::uint8_t> payload;           // message data or ping payload
  std::optional<std::uint16_t> closeCode;
  std::string reason;
};

// The largest message the decoder assembles. The browser's messages are at most a few KiB; the cap
// only turns a claimed length this process could never hold into a clean close instead of a crash.
inline constexpr std::uint64_t maxWsMessage = std::uint64_t{1} << 30;

// The largest message the page may send: each one travels on as one relay frame, which carries at
// most 65535 bytes, so a longer one could never be sent on and is refused while it arrives.
inline constexpr std::uint64_t maxPageMessage = 65535;

// Turns the browser's byte stream into events. Pure: no socket, no threads, so it can be fed any
// bytes in any split. After a close or a violation it ignores everything that follows.
class WsDecoder {
 public:
  explicit WsDecoder(std::uint64_t maxMessage = maxWsMessage) : maxMessage_(maxMessage) {}

  // Consumes all of `bytes`; completed events queue up for next().
  void feed(std::span<const std::uint8_t> bytes);
  std::optional<WsEvent> next();
  bool stopped() const { return stopped_; }

 private:
  void parseHeader();
  void startFrame(std::uint64_t length);
  void finishFrame();
  void fail(std::uint16_t code, std::string reason);

  std::uint64_t maxMessage_;
  std::deque<WsEvent> events_;
  bool stopped_ = false;

  // The frame being read.
  std::uint8_t header_[14] = {};
  std::size_t headerHave_ = 0;
  bool inPayload_ = false;
  bool fin_ = false;
  std::uint8_t opcode_ = 0;
  std::uint8_t mask_[4] = {};
  std::uint64_t remaining_ = 0;
  std::size_t maskOffset_ = 0;
  std::vector<std::uint8_t> control_;  // payload of a control frame

  // The data message being joined from fragments.
  bool inMessage_ = false;
  WsMessageType messageType_ = WsMessageType::binary;
  std::vector<std::uint8_t> message_;
};

// XORs `data` with the 4-byte `mask`, starting `offset` bytes into the mask's cycle.
void unmask(std::span<std::uint8_t> data, const std::uint8_t (&mask)[4], std::size_t offset);

// A frame as the server sends it: final, unmasked.
std::vector<std::uint8_t> encodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload);

// An upgraded connection. One thread calls readMessage while another calls writeBinary; the
// control replies made while reading share the write lock, so frames never interleave.
class WebSocket {
 public:
  explicit WebSocket(std::unique_ptr<platform::Stream> transport,
                     std::uint64_t maxMessage = maxWsMessage);

  // Every frame written from now on must be on its way within `limit` of its start, the wait for
  // the write lock included, or its write fails with kind timedOut and nothing more is written: a
  // page that takes nothing for that long is not reading any more. Set it before another thread
  // uses the connection; without it a write waits for as long as the page does.
  void setWriteLimit(std::chrono::milliseconds limit) { writeLimit_ = limit; }

  // The next whole text or binary message. Pings are answered and pongs skipped on the way; a
  // close, a protocol violation or the connection's end is an error.
  Result<WsMessage> readMessage();

  // The same for a message whose bytes have already arrived; none, without waiting, when the
  // next message is still on its way.
  Result<std::optional<WsMessage>> readBufferedMessage();

  // One unfragmented binary frame.
  Result<> writeBinary(std::span<const std::uint8_t> payload);

  // Starts the closing handshake with `code`, unless a close has been sent already: the page's
  // answering close then ends readMessage. The frame must be written by `deadline`, and a write
  // still under way is waited for only until then.
  Result<> sendClose(std::uint16_t code, platform::Clock::time_point deadline);

  // Ends the connection; a read or write blocked in another thread fails.
  void close();

 private:
  platform::Clock::time_point writeDeadline() const;
  Result<> writeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
  // A close frame, once per connection: nothing may follow it.
  Result<> writeClose(std::span<const std::uint8_t> payload, platform::Clock::time_point deadline);
  // Writes `frame` once no other frame is being written, waiting for that and for the page only
  // until `deadline`.
  Result<> writeInTurn(std::span<const std::uint8_t> frame, platform::Clock::time_point deadline, bool closing);

  std::unique_ptr<platform::Stream> transport_;
  WsDecoder decoder_;
  std::vector<std::uint8_t> readBuffer_;
  std::chrono::milliseconds writeLimit_ = std::chrono::milliseconds::max();

  // One frame is written at a time. A writer waits for its turn only until its deadline; a lock
  // with a timeout would do the same, but the thread checker cannot follow one.
  std::mutex turnMutex_;  // guards the fields below
  std::condition_variable turnFree_;
  bool writing_ = false;      // a frame is being written on transport_
  bool closeSent_ = false;
  bool writeFailed_ = false;  // part of a frame may have gone: nothing can follow it
};

struct UpgradeRefusal {
  http::status status;
  std::string reason;
};

// The checks of the upgrade that need only the request, in the order they are made. The Host must
// name this server (127.0.0.1 or localhost; the port is checked against the socket once it is
// taken over), so a page that reached the server under another name, as a rebinding DNS entry
// would let it, gets nothing.
std::optional<UpgradeRefusal> checkUpgradeRequest(const Request& request);

// Upgrades `request`: answers 101 and returns the WebSocket, or answers the failure (status,
// "Sec-Websocket-Version: 13", status text) and returns why. A client that sent bytes after the
// request head is dropped without an answer. A message longer than `maxMessage` ends the
// WebSocket with a 1009 close as soon as its length is known, before its bytes are held.
Result<std::unique_ptr<WebSocket>> upgrade(ResponseWriter& response, const Request& request,
                                           std::uint64_t maxMessage = maxPageMessage);

// Sec-WebSocket-Accept for a client's key.
std::string acceptKey(std::string_view key);

// Whether a header field of `name` lists `token` (comma-separated, blanks trimmed, ASCII case
// ignored).
bool headerListsToken(const Request& request, std::string_view name, std::string_view token);

// The connection's socket as a byte stream, so the WebSocket reads and writes it like the relay.
std::unique_ptr<platform::Stream> socketStream(tcp::socket socket);

}  // namespace hv::web
