/*
 * Implements the server side of a WebSocket: the HTTP upgrade, a decoder that turns the browser's
 * bytes into events, frame encoding, and a connection that is read on one thread and written on
 * others. The upgrade checks the request, takes the socket over from the HTTP server, checks the
 * port it arrived on and answers 101. Reads flow from the transport into `readBuffer_`, through
 * `WsDecoder::feed` and its event queue, and out of `readBufferedMessage`, which also answers
 * pings, echoes closes and reports violations. Every frame is written through `writeInTurn`, which
 * lets one frame out at a time and refuses all data frames once a close has gone or a write has
 * failed. `setWriteLimit` must be called before another thread starts writing.
 */
#include "web/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <expected>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.hpp"
#include "platform/peer.hpp"
#include "web/header_text.hpp"
#include "web/http_reply.hpp"

namespace hv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;

// ---------------------------------------------------------------------------------------------
// Frame decoding

void unmask(std::span<std::uint8_t> data, const std::uint8_t (&mask)[4], std::size_t offset) {
  // Eight bytes at a time: the mask repeats every four, so one 64-bit word covers two cycles.
  std::uint8_t pattern[8];
  // The pattern starts at the mask's phase: with offset 6 it is mask[2], mask[3], mask[0],
  // mask[1], then the same four again.
  for (std::size_t i = 0; i < 8; ++i) pattern[i] = mask[(offset + i) % 4];
  std::uint64_t word;
  std::memcpy(&word, pattern, 8);
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::size_t i = 0;
  // XOR works byte by byte, so byte order makes no difference as long as the word and the chunks
  // are copied the same way; memcpy also avoids unaligned loads.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p + i, 8);
    chunk ^= word;
    std::memcpy(p + i, &chunk, 8);
  }
  // The tail of fewer than eight bytes uses the same pattern: pattern[i % 8] equals mask[(offset +
  // i) % 4] because the pattern repeats every four bytes.
  for (; i < n; ++i) p[i] ^= pattern[i % 8];
}

namespace {

// Opcodes 0x8 to 0xF are control frames; the undefined ones among them are rejected earlier by
// `isDefined`.
bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

bool isDefined(std::uint8_t opcode) {
  switch (opcode) {
    case wsOpcode::continuation:
    case wsOpcode::text:
    case wsOpcode::binary:
    case wsOpcode::close:
    case wsOpcode::ping:
    case wsOpcode::pong:
      return true;
    default:
      return false;
  }
}

// Codes a peer may put in its close; the others are reserved for the local side or unassigned.
bool isValidReceivedCloseCode(std::uint16_t code) {
  // Below 1000, 1004 to 1006, 1015 to 2999, and 5000 and above are all refused.
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003:
    case 1007: case 1008: case 1009: case 1010: case 1011:
    case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

// RFC 6455 §5.2 and §5.1: what the first two bytes alone show to be wrong, if anything.
std::optional<std::string> firstBytesFault(std::uint8_t b0, std::uint8_t b1) {
  // 0x70 covers RSV1 to RSV3. The 101 answer accepts no extension, so any of these bits being set
  // is a fault.
  if (b0 & 0x70) return "reserved bits set";
  if (!isDefined(b0 & 0x0f)) return "undefined opcode";
  if (!(b1 & 0x80)) return "unmasked frame from the client";
  return std::nullopt;
}

// RFC 6455 §5.2: the payload length of a whole header, which must be in its shortest form; else
// why it cannot be taken.
std::expected<std::uint64_t, std::string> payloadLength(const std::uint8_t* header) {
  // A length of 126 means a 16-bit length follows, and 127 means a 64-bit one.
  std::uint8_t len7 = header[1] & 0x7f;
  if (len7 == 126) {
    std::uint64_t length = (std::uint64_t{header[2]} << 8) | header[3];
    // For example, the bytes 0x00 0x7D give 125, which fits in the 7-bit field and so is refused
    // here.
    if (length < 126) return std::unexpected("length not in its shortest form");
    return length;
  }
  if (len7 == 127) {
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < 8; ++i) length = (length << 8) | header[2 + i];
    if (length >> 63) return std::unexpected("length with its top bit set");
    // The 64-bit form is only allowed for lengths the 16-bit form cannot hold, which means at
    // least 65536.
    if (length <= 0xffff) return std::unexpected("length not in its shortest form");
    return length;
  }
  return len7;
}

// Reads only header[1], so two bytes are enough. The largest case, 127 with a mask, gives 2 + 8 +
// 4 = 14, the size of `header_`.
std::size_t headerLength(const std::uint8_t* header) {
  std::size_t length = 2;
  std::uint8_t len7 = header[1] & 0x7f;
  if (len7 == 126) length += 2;
  if (len7 == 127) length += 8;
  if (header[1] & 0x80) length += 4;
  return length;
}

}  // namespace

// The violation is queued after any events already queued. `stopped_` ends the loop in `feed`, so
// the bytes that follow are dropped.
void WsDecoder::fail(std::uint16_t code, std::string reason) {
  WsEvent event;
  event.kind = WsEvent::Kind::violation;
  event.closeCode = code;
  event.reason = std::move(reason);
  events_.push_back(std::move(event));
  stopped_ = true;
}

std::optional<WsEvent> WsDecoder::next() {
  if (events_.empty()) return std::nullopt;
  WsEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// A state machine that either gathers header bytes or copies payload. Because a frame may be split
// at any byte, every piece of state carries over between calls.
void WsDecoder::feed(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && !stopped_) {
    if (!inPayload_) {
      // The first two bytes say how long the rest of the header is.
      std::size_t need = headerHave_ < 2 ? 2 : headerLength(header_);
      // Only the bytes the header still needs are taken, so payload bytes stay in `bytes` for the
      // payload branch.
      std::size_t take = std::min(need - headerHave_, bytes.size());
      std::memcpy(header_ + headerHave_, bytes.data(), take);
      headerHave_ += take;
      bytes = bytes.subspan(take);
      if (headerHave_ < need) continue;
      // Reached once the first two bytes are in and more header is needed. `need` is computed
      // again on the next pass. When the header is just two bytes, the same checks run in
      // `parseHeader`.
      if (need == 2 && headerLength(header_) > 2) {
        // Refuse what the first two bytes already show before waiting for more.
        if (auto fault = firstBytesFault(header_[0], header_[1])) return fail(wsCloseCode::protocolError, *fault);
        continue;
      }
      parseHeader();
      continue;
    }
    // Taking at most `remaining_` bytes leaves any following bytes for the next frame's header.
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    // Control frames may come between the fragments of a data message, so their payload is kept
    // apart from `message_`.
    std::vector<std::uint8_t>& into = isControl(opcode_) ? control_ : message_;
    std::size_t start = into.size();
    into.insert(into.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    // Only the newly added bytes are unmasked. `maskOffset_` keeps the mask's phase across splits:
    // if a read ends after 5 payload bytes, the next one begins at mask[1].
    unmask(std::span(into).subspan(start), mask_, maskOffset_);
    maskOffset_ += take;
    remaining_ -= take;
    bytes = bytes.subspan(take);
    if (remaining_ == 0) finishFrame();
  }
}

void WsDecoder::parseHeader() {
  // Reset first, so the next frame's header starts fresh.
  headerHave_ = 0;
  fin_ = (header_[0] & 0x80) != 0;
  opcode_ = header_[0] & 0x0f;
  if (auto fault = firstBytesFault(header_[0], header_[1])) return fail(wsCloseCode::protocolError, *fault);
  auto length = payloadLength(header_);
  if (!length) return fail(wsCloseCode::protocolError, length.error());
  // The masking key closes the header (RFC 6455 §5.2).
  std::memcpy(mask_, header_ + headerLength(header_) - 4, 4);
  maskOffset_ = 0;
  remaining_ = *length;

  startFrame(*length);
  if (stopped_) return;  // the frame broke a rule
  // An empty frame is finished now, because the payload branch only runs when more bytes arrive;
  // otherwise a final empty frame at the end of a read would be left pending.
  if (*length == 0) {
    finishFrame();
  } else {
    inPayload_ = true;
  }
}

void WsDecoder::startFrame(std::uint64_t length) {
  if (isControl(opcode_)) {
    // RFC 6455 §5.5: control frames are short and whole, and a close's code takes two bytes.
    if (!fin_) return fail(wsCloseCode::protocolError, "fragmented control frame");
    if (length > 125) return fail(wsCloseCode::protocolError, "control frame longer than 125 bytes");
    // One byte cannot hold the two-byte code. Zero bytes, which means no code, is allowed.
    if (opcode_ == wsOpcode::close && length == 1)
      return fail(wsCloseCode::protocolError, "close frame of one byte");
    // Each control frame replaces the last one's payload, so an interleaved ping never mixes into
    // another frame.
    control_.clear();
    return;
  }
  // RFC 6455 §5.4: a fragmented message's continuations follow it, with no other message between.
  if (opcode_ == wsOpcode::continuation) {
    if (!inMessage_) return fail(wsCloseCode::protocolError, "continuation outside a message");
  } else {
    if (inMessage_) return fail(wsCloseCode::protocolError, "new message inside a fragmented one");
    inMessage_ = true;
    messageType_ = opcode_ == wsOpcode::text ? WsMessageType::text : WsMessageType::binary;
    message_.clear();
  }
  // Checks the room left in the message. With a cap of 65535 and 65000 bytes already held, a
  // 600-byte fragment is over the 535 that remain and gets 1009. The min keeps the subtraction
  // from wrapping.
  if (length > maxMessage_ - std::min<std::uint64_t>(message_.size(), maxMessage_))
    return fail(wsCloseCode::tooBig, "message too big");
  // Grow with the bytes that arrive, never on the claim alone.
  constexpr std::uint64_t reserveAhead = 1 << 20;
  // At most 1 MiB is reserved ahead, so a huge claimed length costs memory only as its bytes
  // arrive.
  message_.reserve(message_.size() + static_cast<std::size_t>(std::min(length, reserveAhead)));
}

void WsDecoder::finishFrame() {
  inPayload_ = false;
  WsEvent event;
  switch (opcode_) {
    case wsOpcode::continuation:
    case wsOpcode::text:
    case wsOpcode::binary:
      // A non-final fragment queues nothing and keeps `inMessage_`, so continuations go on
      // appending.
      if (!fin_) return;
      event.kind = WsEvent::Kind::message;
      event.type = messageType_;
      event.payload = std::move(message_);
      // Puts the moved-from vector back into a known empty state before the next message.
      message_ = {};
      inMessage_ = false;
      break;
    case wsOpcode::ping:
      event.kind = WsEvent::Kind::ping;
      event.payload = std::move(control_);
      control_ = {};
      break;
    case wsOpcode::pong:
      // A pong's payload is not kept.
      event.kind = WsEvent::Kind::pong;
      break;
    case wsOpcode::close:
      // Only the two-byte code is read; any text after it goes unused. An empty close queues a
      // close event with no code.
      if (control_.size() >= 2) {
        std::uint16_t code = static_cast<std::uint16_t>((control_[0] << 8) | control_[1]);
        if (!isValidReceivedCloseCode(code))
          return fail(wsCloseCode::protocolError, "invalid close code " + std::to_string(code));
        event.closeCode = code;
      }
      event.kind = WsEvent::Kind::close;
      // After a close, the bytes that follow are ignored, just as after a violation.
      stopped_ = true;
      break;
  }
  events_.push_back(std::move(event));
}

// Always sets FIN, never masks and always uses the shortest length form, the same rules the
// decoder enforces. For example, 300 bytes give the header 0x82, 126, 0x01, 0x2C when the opcode
// is binary.
std::vector<std::uint8_t> encodeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  // Ten bytes cover the longest header of an unmasked frame: 2 plus 8.
  frame.reserve(payload.size() + 10);
  frame.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  std::uint64_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    frame.push_back(126);
    frame.push_back(static_cast<std::uint8_t>(n >> 8));
    frame.push_back(static_cast<std::uint8_t>(n));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// ---------------------------------------------------------------------------------------------
// The connection

WebSocket::WebSocket(std::unique_ptr<platform::Stream> transport, std::uint64_t maxMessage)
    : transport_(std::move(transport)), decoder_(maxMessage), readBuffer_(64 * 1024) {}

// Queued events are drained before any read, so a message already decoded is returned without
// blocking. `feed` takes every byte, so `readBuffer_` can be reused on the next pass.
Result<WsMessage> WebSocket::readMessage() {
  for (;;) {
    auto message = readBufferedMessage();
    if (!message) return std::unexpected(message.error());
    if (*message) return std::move(**message);
    auto n = transport_->read(readBuffer_);
    // The end of the stream comes back as a wrapped error of the stream's own kind.
    if (!n) return std::unexpected(wrap("websocket: read", n.error()));
    decoder_.feed(std::span<const std::uint8_t>(readBuffer_.data(), *n));
  }
}

Result<std::optional<WsMessage>> WebSocket::readBufferedMessage() {
  while (auto event = decoder_.next()) {
    switch (event->kind) {
      case WsEvent::Kind::message:
        return WsMessage{event->type, std::move(event->payload)};
      case WsEvent::Kind::ping:
        // The pong is written from the reading thread, but it goes through `writeInTurn`, so it
        // never interleaves with a frame that another thread is writing.
        if (auto sent = writeFrame(wsOpcode::pong, event->payload); !sent)
          return std::unexpected(wrap("websocket: answering a ping", sent.error()));
        break;
      case WsEvent::Kind::pong:
        break;
      case WsEvent::Kind::close: {
        std::vector<std::uint8_t> echo;
        // The peer's code is echoed back; if the peer sent none, the echo is an empty close.
        if (event->closeCode) {
          echo = {static_cast<std::uint8_t>(*event->closeCode >> 8),
                  static_cast<std::uint8_t>(*event->closeCode)};
        }
        // The echo is a courtesy: reading ends either way.
        (void)writeClose(echo, writeDeadline());
        return fail("websocket: close " +
                    (event->closeCode ? std::to_string(*event->closeCode) : std::string("1005 (no status)")));
      }
      case WsEvent::Kind::violation: {
        // Violations raised by `fail` always carry a code; the fallback is 1002.
        std::uint16_t code = event->closeCode.value_or(wsCloseCode::protocolError);
        std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
        (void)writeClose(payload, writeDeadline());
        return fail("websocket: " + event->reason);
      }
    }
  }
  // Once the close or violation has been returned, later calls fail here instead of blocking on a
  // read that nothing would decode.
  if (decoder_.stopped()) return fail("websocket: connection closed");
  return std::nullopt;
}

Result<> WebSocket::writeBinary(std::span<const std::uint8_t> payload) {
  return writeFrame(wsOpcode::binary, payload);
}

platform::Clock::time_point WebSocket::writeDeadline() const {
  // A limit of max stands for no limit. Returning max directly also avoids the overflow that now()
  // + max would cause.
  if (writeLimit_ == std::chrono::milliseconds::max()) return platform::Clock::time_point::max();
  return platform::Clock::now() + writeLimit_;
}

// The turn is taken under the mutex, but the write itself runs outside it, so others can wait with
// their own deadlines while it blocks. `writing_` keeps the write exclusive.
Result<> WebSocket::writeInTurn(std::span<const std::uint8_t> frame, platform::Clock::time_point deadline,
                                bool closing) {
  {
    std::unique_lock lock(turnMutex_);
    auto free = [&] { return !writing_; };
    if (deadline == platform::Clock::time_point::max()) {
      turnFree_.wait(lock, free);
    } else if (!turnFree_.wait_until(lock, deadline, free)) {
      return std::unexpected(wrap("websocket: write", timeoutError()));
    }
    // A second close succeeds without writing, so `sendClose` after an echo, or twice, is
    // harmless. Data frames fail once a close has gone.
    if (closeSent_) return closing ? Result<>{} : fail("websocket: write after close");
    if (writeFailed_) return fail("websocket: write after a failed write");
    // This is set before the write and under the lock, so a writer waiting for its turn already
    // sees that a close has been sent.
    if (closing) closeSent_ = true;
    writing_ = true;
  }
  // The deadline is set once the turn is held, so it belongs to this frame alone.
  transport_->setWriteDeadline(deadline);
  auto written = transport_->write(frame);
  {
    std::lock_guard lock(turnMutex_);
    writing_ = false;
    if (!written) writeFailed_ = true;
  }
  // Notified after the lock is released; every waiter checks `writing_` again.
  turnFree_.notify_all();
  if (!written) return std::unexpected(wrap("websocket: write", written.error()));
  return {};
}

Result<> WebSocket::writeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
  return writeInTurn(encodeFrame(opcode, payload), writeDeadline(), false);
}

Result<> WebSocket::writeClose(std::span<const std::uint8_t> payload, platform::Clock::time_point deadline) {
  return writeInTurn(encodeFrame(wsOpcode::close, payload), deadline, true);
}

Result<> WebSocket::sendClose(std::uint16_t code, platform::Clock::time_point deadline) {
  std::uint8_t payload[2] = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  return writeClose(payload, deadline);
}

void WebSocket::close() { transport_->close(); }

// ---------------------------------------------------------------------------------------------
// The upgrade

namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isAsciiDigit);
}

// The "host[:port]" of an Origin such as "http://127.0.0.1:8080", as written; none when the text
// is not an absolute URL with an authority.
std::optional<std::string_view> originHost(std::string_view origin) {
  auto colon = origin.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = origin.substr(0, colon);
  auto schemeChar = [](char c) { return isAsciiAlphanumeric(c) || c == '+' || c == '-' || c == '.'; };
  if (!isAsciiAlpha(scheme[0]) ||
      !std::all_of(scheme.begin(), scheme.end(), schemeChar))
    return std::nullopt;
  std::string_view rest = origin.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Any userinfo before the last '@' is dropped.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  for (char c : authority) {
    // Control characters and spaces make the text unusable as a host.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view port;
  // A bracketed IPv6 literal is allowed only an empty or numeric port after ']'.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !(after[0] == ':' && (after.size() == 1 || isDigits(after.substr(1)))))
      return std::nullopt;
  } else if (auto last = authority.rfind(':'); last != std::string_view::npos) {
    port = authority.substr(last + 1);
    // "host:" with an empty port passes here.
    if (!port.empty() && !isDigits(port)) return std::nullopt;
  }
  return authority;
}

// This server's names: it listens on 127.0.0.1 only.
bool namesThisServer(std::string_view host) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = host.substr(0, colon);
  std::string_view port = host.substr(colon + 1);
  // Five digits allow values up to 99999; the real port is compared later through `hostPort`.
  return (name == "127.0.0.1" || equalsIgnoringAsciiCase(name, "localhost")) && isDigits(port) && port.size() <= 5;
}

std::optional<unsigned> hostPort(std::string_view host) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view port = host.substr(colon + 1);
  if (!isDigits(port) || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  // At most five digits, so the value fits in an unsigned.
  for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
  return value;
}

bool isBase64Of16Bytes(std::string_view key) {
  // 16 bytes make 22 characters of Base64 and two of padding.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return isAsciiAlphanumeric(c) || c == '+' || c == '/';
  });
}

Response refusalResponse(const Request& request, http::status status) {
  Response response{status, request.version()};
  response.set("Sec-Websocket-Version", "13");
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::string(http::obsolete_reason(status)) + "\n";
  // The refusal keeps the connection alive only if the request asked for that.
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

class SocketStreamImpl : public platform::Stream {
 public:
  explicit SocketStreamImpl(tcp::socket socket) : socket_(std::move(socket)) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
    // End of file maps to `endOfStream` and is kept apart from other socket errors.
    if (ec == asio::error::eof) return std::unexpected(endOfStream());
    if (ec) return fail(ec.message());
    return n;
  }

  // Waits for the page to take the bytes no longer than the write deadline.
  Result<> write(std::span<const std::uint8_t> data) override {
    auto native = static_cast<platform::NativeSocket>(socket_.native_handle());
    while (!data.empty()) {
      // The deadline is loaded on each pass, and `writeInTurn` sets it before calling `write`.
      auto sent = platform::sendSome(native, data, writeDeadline_.load());
      if (!sent) return std::unexpected(sent.error());
      data = data.subspan(*sent);
    }
    return {};
  }

  // The page's reads have no limit of their own: the bridge's idle limit stands for one.
  void setReadDeadline(platform::Clock::time_point) override {}
  void setWriteDeadline(platform::Clock::time_point deadline) override { writeDeadline_ = deadline; }
  void clearDeadlines() override { writeDeadline_ = platform::Clock::time_point::max(); }

  // Shutting down wakes a read blocked in another thread, and a write waiting for the page on
  // Linux (on Windows the write deadline ends that wait); the descriptor itself closes with this
  // object, when no thread can still be using it.
  void close() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
  }

 private:
  tcp::socket socket_;
  // Atomic because `setWriteDeadline` and `clearDeadlines` may run on a thread other than the one
  // inside `write`.
  std::atomic<platform::Clock::time_point> writeDeadline_{platform::Clock::time_point::max()};
};

}  // namespace

std::unique_ptr<platform::Stream> socketStream(tcp::socket socket) {
  return std::make_unique<SocketStreamImpl>(std::move(socket));
}

bool headerListsToken(const Request& request, std::string_view name, std::string_view token) {
  // Whole items only: token_list would find "websocket" in "websocket/13" and stop at a quoted item.
  auto [first, last] = request.base().equal_range(beastView(name));
  for (auto field = first; field != last; ++field) {
    for (auto item : splitList(stdView(field->value())))
      if (equalsIgnoringAsciiCase(item, token)) return true;
  }
  return false;
}

std::string acceptKey(std::string_view key) {
  namespace detail = boost::beast::detail;
  // The key is hashed with the fixed string that RFC 6455 defines, then Base64-encoded.
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  detail::sha1_context context;
  detail::init(context);
  detail::update(context, key.data(), key.size());
  detail::update(context, guid.data(), guid.size());
  char digest[detail::sha1_context::digest_size];
  detail::finish(context, digest);
  // The 20-byte digest makes 28 Base64 characters; the buffer is trimmed to what `encode` reports.
  std::string accept(detail::base64::encoded_size(sizeof digest), '\0');
  accept.resize(detail::base64::encode(accept.data(), digest, sizeof digest));
  return accept;
}

std::optional<UpgradeRefusal> checkUpgradeRequest(const Request& request) {
  using http::status;
  if (!headerListsToken(request, "Connection", "upgrade"))
    return UpgradeRefusal{status::bad_request, "'upgrade' token not found in 'Connection' header"};
  if (!headerListsToken(request, "Upgrade", "websocket"))
    return UpgradeRefusal{status::bad_request, "'websocket' token not found in 'Upgrade' header"};
  if (request.method() != http::verb::get)
    return UpgradeRefusal{status::method_not_allowed, "request method is not GET"};
  if (!headerListsToken(request, "Sec-Websocket-Version", "13"))
    return UpgradeRefusal{status::bad_request, "unsupported version: 13 not found in 'Sec-Websocket-Version' header"};

  // A missing Host gives an empty view, which `namesThisServer` refuses.
  std::string_view host(request[http::field::host].data(), request[http::field::host].size());
  if (!namesThisServer(host))
    return UpgradeRefusal{status::forbidden, "'Host' header does not name this server"};
  if (auto field = request.find(http::field::origin); field != request.end()) {
    std::string_view origin(field->value().data(), field->value().size());
    auto originAuthority = originHost(origin);
    if (!originAuthority || !equalsIgnoringAsciiCase(*originAuthority, host))
      return UpgradeRefusal{status::forbidden, "request origin not allowed"};
  }

  std::string_view key(request["Sec-Websocket-Key"].data(), request["Sec-Websocket-Key"].size());
  if (!isBase64Of16Bytes(key))
    return UpgradeRefusal{status::bad_request, "'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"};
  return std::nullopt;
}

Result<std::unique_ptr<WebSocket>> upgrade(ResponseWriter& response, const Request& request,
                                           std::uint64_t maxMessage) {
  if (auto refusal = checkUpgradeRequest(request)) {
    (void)response.send(refusalResponse(request, refusal->status));
    return fail("websocket: " + refusal->reason);
  }

  std::string pending;
  // `pending` receives any bytes the HTTP reader had already buffered past the request head.
  auto socket = response.hijack(pending);
  if (!socket) {
    (void)response.send(refusalResponse(request, http::status::internal_server_error));
    return std::unexpected(wrap("websocket: taking over the connection", socket.error()));
  }
  boost::system::error_code ec;
  // Those bytes would be frames sent before the 101, so the socket is closed without an answer.
  if (!pending.empty()) {
    socket->close(ec);
    return fail("websocket: client sent data before the handshake was complete");
  }

  std::string_view host(request[http::field::host].data(), request[http::field::host].size());
  auto local = socket->local_endpoint(ec);
  if (ec || hostPort(host) != local.port()) {
    auto refusal = refusalResponse(request, http::status::forbidden);
    refusal.keep_alive(false);
    http::write(*socket, refusal, ec);
    socket->close(ec);
    return fail("websocket: 'Host' header names another port than this server's");
  }

  // Small RFB messages (pointer moves, key presses) must not wait for more to send.
  socket->set_option(tcp::no_delay(true), ec);
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(std::string_view(request["Sec-Websocket-Key"].data(), request["Sec-Websocket-Key"].size())) +
      "\r\n\r\n";
  // The 101 head is written directly to the socket, so no HTTP library code touches the connection
  // afterwards.
  asio::write(*socket, asio::buffer(head), ec);
  if (ec) {
    socket->close(ec);
    return fail("websocket: writing the handshake: " + ec.message());
  }
  return std::make_unique<WebSocket>(socketStream(std::move(*socket)), maxMessage);
}

}  // namespace hv::web
