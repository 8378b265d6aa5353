// The WebSocket layer: the frame decoder over raw bytes, the connection over an in-memory
// transport, and the upgrade over a loopback socket pair.

#include "web/websocket.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include "support/memory_stream.hpp"
#include "support/ws_peer.hpp"

#include <boost/asio/write.hpp>

namespace hv::web {
namespace {

using test::ClientFrame;
using test::LengthForm;
using test::WsBytes;
using Kind = WsEvent::Kind;
using namespace std::chrono_literals;

// Concatenates the parts in order into one buffer, so several encoded frames can be fed to the
// decoder as a single stream; an empty list gives an empty buffer.
WsBytes join(std::initializer_list<WsBytes> parts) {
  WsBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds n bytes where byte i is (i * 7 + 3) cut to eight bits: 3, 10, 17, … and at i = 37 the
// value 262 wraps to 6. The bytes vary along the buffer, so a lost, doubled or moved byte changes
// the payload, and no randomness is needed.
WsBytes pattern(std::size_t n) {
  WsBytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// Every frame helper goes through test::encodeClientFrame. Fields not named keep the ClientFrame
// defaults, including the mask: only cases that set .mask = std::nullopt are expected to be
// refused as unmasked.
WsBytes frame(ClientFrame f) { return test::encodeClientFrame(f); }
// Opcode 0x2 with fin true by default; passing fin = false opens a fragmented message that
// continuation frames must finish.
WsBytes binary(WsBytes payload, bool fin = true) { return frame({.fin = fin, .opcode = 0x2, .payload = std::move(payload)}); }
// Opcode 0x1 over the raw characters of s; the decoder is not expected to check UTF-8 (see the
// case with 0xff 0xfe).
WsBytes text(std::string_view s, bool fin = true) {
  return frame({.fin = fin, .opcode = 0x1, .payload = WsBytes(s.begin(), s.end())});
}
// Opcode 0x0. fin has no default, so each call states whether it ends the message.
WsBytes continuation(WsBytes payload, bool fin) { return frame({.fin = fin, .opcode = 0x0, .payload = std::move(payload)}); }
// fin is left at the ClientFrame default. Used for ping 0x9, pong 0xA, close 0x8 and for opcodes
// the decoder must refuse.
WsBytes control(std::uint8_t opcode, WsBytes payload = {}) { return frame({.opcode = opcode, .payload = std::move(payload)}); }

// What an event boils down to, for comparing whole sequences.
std::string describe(const WsEvent& e) {
  // Payloads over 16 bytes are summarised as their length and unsigned byte sum, and shorter ones
  // are shown as their characters. This keeps expectations short while a changed byte value still
  // shows in the sum; bytes swapped with each other would not.
  auto bytesText = [](const WsBytes& b) {
    if (b.size() > 16) return "<" + std::to_string(b.size()) + " bytes, sum " +
                              std::to_string(std::accumulate(b.begin(), b.end(), 0u)) + ">";
    return std::string(b.begin(), b.end());
  };
  // A pong is reduced to "pong" whatever its payload. A close shows "none" when it carried no
  // code. A violation shows the close code the decoder chose, or 0 if it has none.
  switch (e.kind) {
    case Kind::message:
      return std::string(e.type == WsMessageType::text ? "text:" : "binary:") + bytesText(e.payload);
    case Kind::ping: return "ping:" + bytesText(e.payload);
    case Kind::pong: return "pong";
    case Kind::close: return "close:" + (e.closeCode ? std::to_string(*e.closeCode) : std::string("none"));
    case Kind::violation: return "violation:" + std::to_string(e.closeCode.value_or(0));
  }
  // Reached only if kind holds a value outside the enumerators listed above.
  return "?";
}

// Feeds the input to a fresh decoder in pieces split at each cut, then feeds the rest, and only
// afterwards drains the events. The decoder must therefore keep both partial frames and finished
// events across feeds. Cuts must rise and stay within the input: cuts {3, 5} on 8 bytes give feeds
// [0,3), [3,5) and [5,8). With no cuts the whole input goes in one feed.
std::vector<std::string> decodeIn(const WsBytes& input, const std::vector<std::size_t>& cuts,
                                  std::uint64_t maxMessage = maxWsMessage) {
  WsDecoder decoder(maxMessage);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    // cut - at is the piece length; a cut below the previous one would wrap, which the callers
    // never produce.
    decoder.feed(std::span(input).subspan(at, cut - at));
    at = cut;
  }
  // The tail after the last cut. The callers keep every cut below the input size, so the tail is
  // empty only for empty input.
  decoder.feed(std::span(input).subspan(at));
  std::vector<std::string> events;
  while (auto e = decoder.next()) events.push_back(describe(*e));
  return events;
}

// One decoder scenario. name becomes the test-name suffix, events is the full expected sequence in
// order, and maxMessage is the message cap given to the decoder.
struct DecodeCase {
  std::string name;
  WsBytes input;
  std::vector<std::string> events;
  std::uint64_t maxMessage = maxWsMessage;
};

// The same unsigned byte sum that describe prints, so expected strings are built from the payload
// rather than typed in.
std::string sumOf(const WsBytes& b) { return std::to_string(std::accumulate(b.begin(), b.end(), 0u)); }

// Payload sizes pick the length forms: 300 is over 125 and needs the 16-bit length, and 70000 is
// over 65535 and needs the 64-bit length. The cap cases show the limit is inclusive: 60 + 60 = 120
// fragment bytes against a cap of 100 gives 1009, while exactly 100 bytes is accepted. Decoding
// stops at a close or a violation, so later frames yield nothing.
std::vector<DecodeCase> decodeCases() {
  // Computed once here so the expected strings for the two long payloads are not recomputed per
  // case.
  std::string sum16 = sumOf(pattern(300)), sum64 = sumOf(pattern(70000));
  return {
      {"binary", binary(test::bytes("hi")), {"binary:hi"}},
      {"text without a UTF-8 check", frame({.opcode = 0x1, .payload = {0xff, 0xfe}}), {"text:\xff\xfe"}},
      {"empty binary", binary({}), {"binary:"}},
      {"16-bit length", binary(pattern(300)), {"binary:<300 bytes, sum " + sum16 + ">"}},
      {"64-bit length", binary(pattern(70000)), {"binary:<70000 bytes, sum " + sum64 + ">"}},
      {"two messages back to back", join({binary(test::bytes("a")), text("b")}), {"binary:a", "text:b"}},
      {"fragments joined, control frames between them",
       join({text("ab", false), control(0x9, test::bytes("p")), continuation(test::bytes("cd"), false),
             control(0xA, test::bytes("q")), continuation(test::bytes("e"), true)}),
       {"ping:p", "pong", "text:abcde"}},
      {"fragmented binary with an empty last fragment",
       join({binary(test::bytes("xy"), false), continuation({}, true)}), {"binary:xy"}},
      {"ping with payload", control(0x9, test::bytes("hello")), {"ping:hello"}},
      {"ping of 125 bytes", control(0x9, WsBytes(125, 'z')), {"ping:<125 bytes, sum " + std::to_string(125 * 'z') + ">"}},
      {"close with a code", control(0x8, join({test::closePayload(1001), test::bytes("bye")})), {"close:1001"}},
      {"close with an application code", control(0x8, test::closePayload(4000)), {"close:4000"}},
      {"empty close", control(0x8), {"close:none"}},
      {"nothing after a close is read", join({control(0x8, test::closePayload(1000)), binary(test::bytes("late"))}),
       {"close:1000"}},
      // Every way of breaking the protocol is answered with 1002.
      {"reserved bit 1", frame({.rsv = 4, .payload = test::bytes("x")}), {"violation:1002"}},
      {"reserved bit 3", frame({.rsv = 1, .payload = test::bytes("x")}), {"violation:1002"}},
      {"undefined data opcode", frame({.opcode = 0x3, .payload = test::bytes("x")}), {"violation:1002"}},
      {"undefined control opcode", frame({.opcode = 0xB}), {"violation:1002"}},
      {"unmasked frame", frame({.payload = test::bytes("x"), .mask = std::nullopt}), {"violation:1002"}},
      {"unmasked empty frame", frame({.payload = {}, .mask = std::nullopt}), {"violation:1002"}},
      {"fragmented ping", frame({.fin = false, .opcode = 0x9}), {"violation:1002"}},
      {"ping of 126 bytes", control(0x9, WsBytes(126, 'z')), {"violation:1002"}},
      {"close of one byte", control(0x8, {0x03}), {"violation:1002"}},
      {"close code reserved for local use", control(0x8, test::closePayload(1005)), {"violation:1002"}},
      {"close code below the range", control(0x8, test::closePayload(999)), {"violation:1002"}},
      {"64-bit length with the top bit set",
       frame({.payload = {}, .lengthForm = LengthForm::with64, .claimedLength = std::uint64_t{1} << 63}),
       {"violation:1002"}},
      {"16-bit form for a short length", frame({.payload = test::bytes("abc"), .lengthForm = LengthForm::with16}),
       {"violation:1002"}},
      {"64-bit form for a 16-bit length", frame({.payload = pattern(200), .lengthForm = LengthForm::with64}),
       {"violation:1002"}},
      {"continuation without a message", continuation(test::bytes("x"), true), {"violation:1002"}},
      {"new message inside a fragmented one", join({text("a", false), binary(test::bytes("b"))}),
       {"violation:1002"}},
      {"events before a violation survive", join({binary(test::bytes("ok")), frame({.rsv = 2})}),
       {"binary:ok", "violation:1002"}},
      // A claimed length this process could not hold is refused before any byte of it arrives.
      {"huge 64-bit length",
       frame({.payload = {}, .lengthForm = LengthForm::with64, .claimedLength = std::uint64_t{1} << 62}),
       {"violation:1009"}},
      {"fragments over the cap", join({binary(pattern(60), false), continuation(pattern(60), true)}),
       {"violation:1009"}, 100},
      {"message at the cap", binary(pattern(100)), {"binary:<100 bytes, sum " + sumOf(pattern(100)) + ">"}, 100},
  };
}

// Each DecodeCase runs through both tests below.
class DecoderTest : public testing::TestWithParam<DecodeCase> {};

// The baseline: the whole input in one feed.
TEST_P(DecoderTest, WholeInput) {
  const auto& c = GetParam();
  EXPECT_THAT(decodeIn(c.input, {}, c.maxMessage), testing::ElementsAreArray(c.events));
}

// The socket hands over bytes in any split; the events must not depend on it.
TEST_P(DecoderTest, ByteByByteAndRandomSplits) {
  // Every case gets both the byte-by-byte run, for inputs under 2000 bytes, and twenty random
  // splittings.
  const auto& c = GetParam();
  // Limits byte-by-byte feeding to small inputs; the 70000-byte case would otherwise need about
  // 70000 feeds, and it still gets the random splits.
  if (c.input.size() < 2000) {
    std::vector<std::size_t> everyByte;
    // Cuts at 1 … size-1, so every feed carries exactly one byte.
    for (std::size_t i = 1; i < c.input.size(); ++i) everyByte.push_back(i);
    EXPECT_THAT(decodeIn(c.input, everyByte, c.maxMessage), testing::ElementsAreArray(c.events));
  }
  // The fixed seed makes the splits the same on every run, so a failing round reproduces.
  std::mt19937 random(42);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    while (true) {
      // Each piece is 1 to 23 bytes long, so cuts strictly rise. The loop stops at the first
      // offset at or past the end, so no empty or out-of-range piece is fed. For 10 bytes and
      // steps 4, 5, 7 the cuts are {4, 9}, giving feeds of 4, 5 and 1 bytes.
      at += 1 + random() % 23;
      if (at >= c.input.size()) break;
      cuts.push_back(at);
    }
    EXPECT_THAT(decodeIn(c.input, cuts, c.maxMessage), testing::ElementsAreArray(c.events)) << "round " << round;
  }
}

// Test names keep letters and digits and turn every other character into '_': "16-bit length"
// becomes "16_bit_length". The mapped names must stay unique across cases. The unsigned char cast
// keeps isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Frames, DecoderTest, testing::ValuesIn(decodeCases()), [](const auto& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// The offset is where the data starts within the masked payload, so byte i is XORed with
// mask[(offset + i) % 4]. With offset 3, byte 0 takes 0x78 and byte 1 wraps to 0x12. Offsets 0–7
// and lengths 0–39 cover every mask phase and remainder, including empty data.
TEST(Unmask, MatchesBytewiseXorAtEveryOffsetAndLength) {
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; length < 40; ++length) {
      WsBytes data = pattern(length), expected = data;
      for (std::size_t i = 0; i < length; ++i) expected[i] ^= mask[(offset + i) % 4];
      unmask(data, mask, offset);
      EXPECT_EQ(data, expected) << "offset " << offset << " length " << length;
    }
  }
}

// The sizes sit on both sides of each length boundary. 0 and 125 fit in a 2-byte header, 126 and
// 65535 take a 4-byte header, and 65536 takes a 10-byte header. So the shortest form is chosen
// exactly at each switch.
TEST(EncodeFrame, FinalUnmaskedWithTheShortestLength) {
  struct Case { std::size_t size; WsBytes header; };
  for (const auto& c : std::vector<Case>{{0, {0x82, 0}},
                                         {125, {0x82, 125}},
                                         {126, {0x82, 126, 0, 126}},
                                         {65535, {0x82, 126, 0xff, 0xff}},
                                         {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}}}) {
    WsBytes payload = pattern(c.size);
    WsBytes out = encodeFrame(wsOpcode::binary, payload);
    // Asserted rather than expected, so the header slice and payload comparison below stay in
    // bounds.
    ASSERT_EQ(out.size(), c.header.size() + c.size) << c.size;
    EXPECT_EQ(WsBytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header) << c.size;
    // The payload follows the header byte for byte, so nothing is masked on the way out.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(c.header.size())));
  }
}

// ---------------------------------------------------------------------------------------------
// The connection over an in-memory transport: `browser` is the page's end.

struct Connection {
  // The raw pointer is taken before the server end moves into the WebSocket. It stays valid as
  // long as ws, which owns that end, lives.
  Connection() {
    auto [server, client] = test::memoryPipe();
    transport = server.get();
    browser = std::move(client);
    ws = std::make_unique<WebSocket>(std::move(server));
  }
  // Parses everything the WebSocket wrote as server frames. A parse failure fails the test and
  // yields an empty list, so callers' size assertions fail instead of reading a missing value.
  std::vector<test::ServerFrame> framesToBrowser() const {
    auto frames = test::parseServerFrames(transport->written());
    EXPECT_TRUE(frames.has_value()) << frames.error().message;
    return frames.value_or(std::vector<test::ServerFrame>{});
  }

  // Non-owning: ws owns this end. browser is the other end, where tests write client frames.
  test::MemoryStream* transport;
  std::unique_ptr<test::MemoryStream> browser;
  std::unique_ptr<WebSocket> ws;
};

// readMessage keeps reading past control frames. It answers each ping with a pong carrying the
// same payload, drops the browser's pong, and returns the first data message. Two pings give
// exactly two pongs, in ping order, and the empty ping gets an empty pong.
TEST(WebSocketConnection, AnswersPingsOnTheWayToTheNextMessage) {
  Connection c;
  ASSERT_TRUE(c.browser->write(join({control(0x9, test::bytes("p1")), control(0xA, test::bytes("ignored")),
                                     control(0x9, {}), binary(test::bytes("data"))})).has_value());
  auto message = c.ws->readMessage();
  ASSERT_TRUE(message.has_value()) << message.error().message;
  EXPECT_EQ(message->type, WsMessageType::binary);
  EXPECT_EQ(message->payload, test::bytes("data"));
  auto frames = c.framesToBrowser();
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.opcode, wsOpcode::pong);
    EXPECT_TRUE(f.fin);
    EXPECT_FALSE(f.masked);
  }
  EXPECT_EQ(frames[0].payload, test::bytes("p1"));
  EXPECT_TRUE(frames[1].payload.empty());
}

// The echoed close carries only the code: the "reload" reason is dropped, and an empty close is
// answered empty. The browser end stays open, so a second readMessage that waited on the transport
// would hang the test.
TEST(WebSocketConnection, CloseIsEchoedAndEndsReading) {
  struct Case { WsBytes closeFrame; WsBytes echoed; };
  for (const auto& k : std::vector<Case>{{control(0x8, join({test::closePayload(1001), test::bytes("reload")})),
                                          test::closePayload(1001)},
                                         {control(0x8, test::closePayload(3001)), test::closePayload(3001)},
                                         {control(0x8), {}}}) {
    Connection c;
    ASSERT_TRUE(c.browser->write(k.closeFrame).has_value());
    EXPECT_FALSE(c.ws->readMessage().has_value());
    auto frames = c.framesToBrowser();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, wsOpcode::close);
    EXPECT_EQ(frames[0].payload, k.echoed);
    // Reading stays ended, without waiting for the transport.
    EXPECT_FALSE(c.ws->readMessage().has_value());
  }
}

// The three inputs are an unmasked frame, an opcode the decoder refuses, and a one-byte close
// payload. Each ends reading with exactly one close frame carrying 1002.
TEST(WebSocketConnection, ViolationIsAnsweredWith1002) {
  for (const WsBytes& bad : {frame({.payload = test::bytes("x"), .mask = std::nullopt}), frame({.opcode = 0x5}),
                             control(0x8, {0x03})}) {
    Connection c;
    ASSERT_TRUE(c.browser->write(bad).has_value());
    auto message = c.ws->readMessage();
    ASSERT_FALSE(message.has_value());
    auto frames = c.framesToBrowser();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, wsOpcode::close);
    EXPECT_EQ(frames[0].payload, test::closePayload(1002));
  }
}

// The stream ends in the middle of a frame header. The read fails and nothing at all is written
// back, not even a close.
TEST(WebSocketConnection, DroppedConnectionEndsReading) {
  Connection c;
  ASSERT_TRUE(c.browser->write(WsBytes{0x82, 0x85, 1, 2}).has_value());  // cut off in its header
  c.browser->close();
  auto message = c.ws->readMessage();
  ASSERT_FALSE(message.has_value());
  EXPECT_TRUE(c.transport->written().empty());
}

// Sizes cover a 7-bit length, the 16-bit length up to its maximum 65535, and a 64-bit length.
// Exactly four transport writes show each message leaves in one write as a single final, unmasked
// binary frame.
TEST(WebSocketConnection, BinaryMessageIsOneFrameWhateverItsSize) {
  Connection c;
  for (std::size_t size : {1u, 10240u, 65535u, 200000u}) ASSERT_TRUE(c.ws->writeBinary(pattern(size)).has_value());
  auto writes = c.transport->writes();
  ASSERT_EQ(writes.size(), 4u);
  auto frames = c.framesToBrowser();
  ASSERT_EQ(frames.size(), 4u);
  std::size_t i = 0;
  for (std::size_t size : {1u, 10240u, 65535u, 200000u}) {
    EXPECT_TRUE(frames[i].fin);
    EXPECT_FALSE(frames[i].masked);
    EXPECT_EQ(frames[i].opcode, wsOpcode::binary);
    EXPECT_EQ(frames[i].payload, pattern(size));
    ++i;
  }
}

// A transport whose writes go out in two pieces, as a socket's may: frames written from two
// threads at once interleave unless the connection serialises them.
class SplittingStream : public platform::Stream {
 public:
  explicit SplittingStream(std::unique_ptr<test::MemoryStream> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
  // Splits every write into two inner writes with a yield between. A write from another thread can
  // then land between the halves unless WebSocket holds its write path for a whole frame. Empty
  // data gives two empty writes.
  Result<> write(std::span<const std::uint8_t> data) override {
    std::size_t half = data.size() / 2;
    if (auto r = inner_->write(data.first(half)); !r) return r;
    std::this_thread::yield();
    return inner_->write(data.subspan(half));
  }
  // Read deadlines pass through, but write deadlines are dropped, so writes through this stream
  // never time out.
  void setReadDeadline(platform::Clock::time_point deadline) override { inner_->setReadDeadline(deadline); }
  void setWriteDeadline(platform::Clock::time_point) override {}
  void clearDeadlines() override { inner_->clearDeadlines(); }
  void close() override { inner_->close(); }
  // Lets the test read the bytes as they reached the in-memory transport after both halves.
  test::MemoryStream& inner() { return *inner_; }

 private:
  std::unique_ptr<test::MemoryStream> inner_;
};

// A reader answering 300 pings races a writer sending 300 data frames. The combined output parses
// only if no frame was cut into by another. Ping i carries 100 bytes of value i cut to eight bits:
// ping 256 repeats value 0. The pong check applies the same cast, so pongs must also keep ping
// order.
TEST(WebSocketConnection, PongsFromTheReaderNeverInterleaveWithDataWrites) {
  auto [server, browser] = test::memoryPipe();
  auto splitting = std::make_unique<SplittingStream>(std::move(server));
  SplittingStream* transport = splitting.get();
  WebSocket ws(std::move(splitting));

  constexpr int pings = 300, messages = 300;
  WsBytes input;
  for (int i = 0; i < pings; ++i) {
    auto p = control(0x9, WsBytes(100, static_cast<std::uint8_t>(i)));
    input.insert(input.end(), p.begin(), p.end());
  }
  auto last = binary(test::bytes("end"));
  input.insert(input.end(), last.begin(), last.end());

  // Started before the input is written so its data writes overlap the reader's pongs.
  std::thread writer([&] {
    for (int i = 0; i < messages; ++i) ASSERT_TRUE(ws.writeBinary(WsBytes(1000, 0xAB)).has_value());
  });
  ASSERT_TRUE(browser->write(input).has_value());
  // Returns only after all 300 pings were answered, because the "end" message comes after them.
  auto message = ws.readMessage();
  // Joined before parsing so every data frame is already in the transport.
  writer.join();
  ASSERT_TRUE(message.has_value());

  auto frames = test::parseServerFrames(transport->inner().written());
  ASSERT_TRUE(frames.has_value()) << frames.error().message;
  int pongs = 0, data = 0;
  for (const auto& f : *frames) {
    if (f.opcode == wsOpcode::pong) {
      EXPECT_EQ(f.payload, WsBytes(100, static_cast<std::uint8_t>(pongs)));
      ++pongs;
    } else {
      ASSERT_EQ(f.opcode, wsOpcode::binary);
      EXPECT_EQ(f.payload, WsBytes(1000, 0xAB));
      ++data;
    }
  }
  EXPECT_EQ(pongs, pings);
  EXPECT_EQ(data, messages);
}

// ---------------------------------------------------------------------------------------------
// A page that stops reading, over a real loopback socket whose other end is never read: its
// buffers fill, and every write after that waits on the page.

class StalledPage : public testing::Test {
 protected:
  // The client end is kept in page and never read, so the loopback socket's buffers fill and later
  // writes block.
  void SetUp() override {
    auto [server, client] = test::loopbackSocketPair();
    page.emplace(std::move(client));
    ws = std::make_unique<WebSocket>(socketStream(std::move(server)));
  }
  // ws->close() must come first: it is what releases a writer blocked in writeBinary, without
  // which join would hang.
  void TearDown() override {
    ws->close();
    for (auto& writer : writers) writer.join();
  }

  // Writes messages on a thread of its own until one fails; the failure is then in `ended`.
  void writeUntilFailure() {
    // Sends 1 MiB messages until one fails. The thread returns right after setting the promise, so
    // set_value runs at most once.
    writers.emplace_back([this] {
      for (;;) {
        if (auto sent = ws->writeBinary(WsBytes(1 << 20, 0x5a)); !sent) {
          ended.set_value(sent.error());
          return;
        }
        ++written;
      }
    });
  }
  // Waits until the writes have stopped going anywhere.
  void waitUntilStalled() {
    // Samples written every 300 ms and stops once an interval passes with no change. Starting at
    // -1 forces at least one sleep: counts 4, 5, 5 stop after the third sample.
    for (int before = -1; before != written; std::this_thread::sleep_for(300ms)) before = written;
  }

  std::optional<boost::asio::ip::tcp::socket> page;  // never read
  std::unique_ptr<WebSocket> ws;
  std::vector<std::thread> writers;
  // Atomic because the writer thread increments it while the test thread polls it.
  std::atomic<int> written{0};
  // Carries the first write failure from the writer thread; read through get_future by the test.
  std::promise<Error> ended;
};

// Once the buffers fill, the write in progress must fail with timedOut after no less than the 300
// ms limit and well under limit + 2 s. After that the connection refuses every write, sendClose
// included, because the failed frame may have gone out only in part.
TEST_F(StalledPage, AWriteFailsAtTheWriteLimitAndNothingFollowsIt) {
  constexpr auto limit = 300ms;
  ws->setWriteLimit(limit);
  auto started = platform::Clock::now();
  writeUntilFailure();
  auto failure = ended.get_future();
  // The 20 s bound turns a write that never ends into a failure instead of a hung suite.
  ASSERT_EQ(failure.wait_for(20s), std::future_status::ready) << "a write to the stalled page never ended";
  Error error = failure.get();
  EXPECT_EQ(error.kind, ErrorKind::timedOut) << error.message;
  // The buffers on the way fill within moments; from then on the page has the limit to catch up.
  auto took = platform::Clock::now() - started;
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + 2s);
  // A frame may have gone in part: nothing more goes after it, not even a close.
  EXPECT_FALSE(ws->writeBinary(test::bytes("x")).has_value());
  EXPECT_FALSE(ws->sendClose(wsCloseCode::normal, platform::Clock::now() + 1s).has_value());
}

// No write limit is set, so the writer blocks for good. sendClose must give up waiting behind it
// at its own 300 ms deadline and fail with timedOut. Running it through std::async lets a hang
// show as a timeout rather than block the test.
TEST_F(StalledPage, CloseWaitsForAStalledWriteOnlyUntilItsDeadline) {
  writeUntilFailure();
  waitUntilStalled();
  auto started = platform::Clock::now();
  auto closing = std::async(std::launch::async, [&] {
    return ws->sendClose(wsCloseCode::normal, platform::Clock::now() + 300ms);
  });
  ASSERT_EQ(closing.wait_for(3s), std::future_status::ready) << "the close waited for the page";
  auto sent = closing.get();
  EXPECT_LT(platform::Clock::now() - started, 1300ms);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, ErrorKind::timedOut);
}

// close() must release the blocked writer at once: its writeBinary fails and sets the promise
// within a second.
TEST_F(StalledPage, ClosingBreaksAStalledWriteAtOnce) {
  writeUntilFailure();
  waitUntilStalled();
  auto started = platform::Clock::now();
  ws->close();
  auto failure = ended.get_future();
  ASSERT_EQ(failure.wait_for(3s), std::future_status::ready) << "the stalled write outlived the close";
  EXPECT_LT(platform::Clock::now() - started, 1s);
}

// ---------------------------------------------------------------------------------------------
// The upgrade

TEST(AcceptKey, MatchesTheProtocolsExample) {
  // Compares against a fixed key and accept-value pair.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// change turns the valid request from test::upgradeRequest into the refused one, and status is the
// answer expected for it.
struct RefusalCase {
  std::string name;
  std::function<void(Request&)> change;
  http::status status;
};

// The mixed cases fix the order of the checks: Connection before method, method before version,
// version before Origin, and Origin before the key.
std::vector<RefusalCase> refusalCases() {
  using http::field;
  using http::status;
  return {
      {"no Connection upgrade", [](Request& r) { r.set(field::connection, "keep-alive"); }, status::bad_request},
      {"no Upgrade websocket", [](Request& r) { r.set(field::upgrade, "h2c"); }, status::bad_request},
      {"Upgrade missing", [](Request& r) { r.erase(field::upgrade); }, status::bad_request},
      {"POST", [](Request& r) { r.method(http::verb::post); }, status::method_not_allowed},
      {"version 8", [](Request& r) { r.set("Sec-WebSocket-Version", "8"); }, status::bad_request},
      {"version missing", [](Request& r) { r.erase("Sec-WebSocket-Version"); }, status::bad_request},
      {"Origin of another host", [](Request& r) { r.set(field::origin, "http://evil.example:8000"); }, status::forbidden},
      {"Origin of another port", [](Request& r) { r.set(field::origin, "http://127.0.0.1:1"); }, status::forbidden},
      {"Origin that is no URL", [](Request& r) { r.set(field::origin, "null"); }, status::forbidden},
      {"Origin with a bad port", [](Request& r) { r.set(field::origin, "http://127.0.0.1:8x"); }, status::forbidden},
      {"Host of another name, Origin to match", [](Request& r) {
         std::string host = "evil.example:" + std::string(r[field::host]).substr(10);
         r.set(field::host, host);
         r.set(field::origin, "http://" + host);
       }, status::forbidden},
      {"Host of another name, no Origin", [](Request& r) {
         // A Host with no port and no Origin is still refused with 403, so the Host check does not
         // depend on Origin.
         r.set(field::host, "evil.example");
         r.erase(field::origin);
       }, status::forbidden},
      {"key missing", [](Request& r) { r.erase("Sec-WebSocket-Key"); }, status::bad_request},
      {"key of 15 bytes", [](Request& r) { r.set("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"); }, status::bad_request},
      {"key of 17 bytes", [](Request& r) { r.set("Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="); }, status::bad_request},
      {"key not Base64", [](Request& r) { r.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZ!=="); }, status::bad_request},
      // The checks run in order: the first failing one decides.
      {"POST with a bad version", [](Request& r) {
         r.method(http::verb::post);
         r.set("Sec-WebSocket-Version", "8");
       }, status::method_not_allowed},
      {"bad version and foreign Origin", [](Request& r) {
         r.set("Sec-WebSocket-Version", "8");
         r.set(field::origin, "http://evil.example");
       }, status::bad_request},
      {"foreign Origin and a bad key", [](Request& r) {
         r.set(field::origin, "http://evil.example");
         r.erase("Sec-WebSocket-Key");
       }, status::forbidden},
      {"no Connection and POST", [](Request& r) {
         r.erase(field::connection);
         r.method(http::verb::post);
       }, status::bad_request},
  };
}

class UpgradeRefusalTest : public testing::TestWithParam<RefusalCase> {};

// The Host carries the socket's real port, so only the changed field can fail. A refusal must not
// hijack the socket and sends exactly one text/plain response: the status, its reason phrase plus
// a newline, and a version header of 13. Beast looks header names up without regard to case.
TEST_P(UpgradeRefusalTest, AnswersTheStatusAndTakesNothingOver) {
  auto [server, client] = test::loopbackSocketPair();
  // Uses the port the server end actually listens on; a Host naming another port is refused (see
  // the last test).
  std::string host = "127.0.0.1:" + std::to_string(server.local_endpoint().port());
  Request request = test::upgradeRequest(host);
  GetParam().change(request);
  test::FakeResponseWriter writer(std::move(server));

  auto ws = upgrade(writer, request);
  ASSERT_FALSE(ws.has_value());
  EXPECT_EQ(writer.hijacks, 0);
  ASSERT_EQ(writer.sent.size(), 1u);
  const Response& response = writer.sent[0];
  EXPECT_EQ(response.result(), GetParam().status);
  EXPECT_EQ(response["Sec-Websocket-Version"], "13");
  EXPECT_EQ(response.body(), std::string(http::obsolete_reason(GetParam().status)) + "\n");
  EXPECT_THAT(std::string(response[http::field::content_type]), testing::StartsWith("text/plain"));
}

// Same naming rule as the decoder cases.
INSTANTIATE_TEST_SUITE_P(Requests, UpgradeRefusalTest, testing::ValuesIn(refusalCases()), [](const auto& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// The accepted variants are the request as built, no Origin, mixed-case localhost with token
// lists, and an offered subprotocol and compression. In each, the 101 head goes straight onto the
// socket and nothing offered is selected. The socket then carries frames both ways.
TEST(Upgrade, AcceptsTheNoVNCPageAndSelectsNothingOffered) {
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
  };
  for (const auto& k : std::vector<Case>{
           {"as the page sends it", [](Request&) {}},
           {"no Origin", [](Request& r) { r.erase(http::field::origin); }},
           {"localhost in any case, tokens in lists",
            [](Request& r) {
              std::string port = std::string(r[http::field::host]).substr(10);
              r.set(http::field::host, "LocalHost:" + port);
              r.set(http::field::origin, "http://localhost:" + port);
              r.set(http::field::connection, "keep-alive, Upgrade");
              r.set(http::field::upgrade, "WebSocket");
              // A version list is accepted as long as one of its tokens is 13.
              r.set("Sec-WebSocket-Version", "8, 13");
            }},
           {"subprotocol and compression offered",
            [](Request& r) {
              r.set("Sec-WebSocket-Protocol", "binary, base64");
              r.set("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits");
            }},
       }) {
    // Labels any failure below with the variant's name.
    SCOPED_TRACE(k.name);
    auto [server, client] = test::loopbackSocketPair();
    Request request = test::upgradeRequest("127.0.0.1:" + std::to_string(server.local_endpoint().port()));
    k.change(request);
    test::FakeResponseWriter writer(std::move(server));

    auto ws = upgrade(writer, request);
    ASSERT_TRUE(ws.has_value()) << ws.error().message;
    // On success the response is written on the taken-over socket, so nothing goes through the
    // writer's sent list.
    EXPECT_TRUE(writer.sent.empty());
    std::string head = test::readHttpHead(client);
    EXPECT_THAT(head, testing::StartsWith("HTTP/1.1 101 "));
    EXPECT_THAT(head, testing::HasSubstr("\r\nUpgrade: websocket\r\n"));
    EXPECT_THAT(head, testing::HasSubstr("\r\nConnection: Upgrade\r\n"));
    EXPECT_THAT(head, testing::HasSubstr("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    // No subprotocol or extension header is returned, so none is selected even when offered.
    EXPECT_THAT(head, testing::Not(testing::HasSubstr("Sec-WebSocket-Protocol")));
    EXPECT_THAT(head, testing::Not(testing::HasSubstr("Sec-WebSocket-Extensions")));

    // The socket now speaks WebSocket both ways.
    auto sent = binary(test::bytes("rfb"));
    // binary() builds a masked client frame, as the server requires from the client side.
    boost::asio::write(client, boost::asio::buffer(sent));
    auto message = (*ws)->readMessage();
    ASSERT_TRUE(message.has_value()) << message.error().message;
    EXPECT_EQ(message->payload, test::bytes("rfb"));
    ASSERT_TRUE((*ws)->writeBinary(test::bytes("back")).has_value());
    // Reads the server's frame straight off the client socket to check that the write direction
    // works too.
    auto back = test::readServerFrame(client);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->payload, test::bytes("back"));
  }
}

// pendingBytes stands for client bytes already buffered before the upgrade finishes. The upgrade
// fails with no response at all, and the client reads an empty head.
TEST(Upgrade, ClientThatSpokeEarlyIsDroppedWithoutAnswer) {
  auto [server, client] = test::loopbackSocketPair();
  Request request = test::upgradeRequest("127.0.0.1:" + std::to_string(server.local_endpoint().port()));
  test::FakeResponseWriter writer(std::move(server));
  writer.pendingBytes = "\x82\x81";

  EXPECT_FALSE(upgrade(writer, request).has_value());
  EXPECT_TRUE(writer.sent.empty());
  EXPECT_EQ(test::readHttpHead(client), "");
}

// A writer with no socket cannot be taken over. The answer is a 500 that still carries the version
// header and the reason phrase body.
TEST(Upgrade, ConnectionThatCannotBeTakenOverGets500) {
  Request request = test::upgradeRequest("127.0.0.1:8000");
  test::FakeResponseWriter writer;  // no socket to hand over
  EXPECT_FALSE(upgrade(writer, request).has_value());
  ASSERT_EQ(writer.sent.size(), 1u);
  EXPECT_EQ(writer.sent[0].result(), http::status::internal_server_error);
  EXPECT_EQ(writer.sent[0]["Sec-Websocket-Version"], "13");
  EXPECT_EQ(writer.sent[0].body(), "Internal Server Error\n");
}

TEST(Upgrade, HostNamingAnotherPortIsRefusedOnTheSocket) {
  auto [server, client] = test::loopbackSocketPair();
  // Picks 1 or 2, whichever differs from the socket's real port, so the Host names another port.
  unsigned other = server.local_endpoint().port() == 1 ? 2 : 1;
  Request request = test::upgradeRequest("127.0.0.1:" + std::to_string(other));
  test::FakeResponseWriter writer(std::move(server));

  EXPECT_FALSE(upgrade(writer, request).has_value());
  // Here the 403 head, with its version header, is read off the client socket.
  std::string head = test::readHttpHead(client);
  EXPECT_THAT(head, testing::StartsWith("HTTP/1.1 403 "));
  EXPECT_THAT(head, testing::HasSubstr("Sec-Websocket-Version: 13"));
}

}  // namespace
}  // namespace hv::web
