/*
 * Tests the relay's framing, where each frame is one type byte, a two-byte big-endian payload
 * length and then the payload. writeFramed sends one frame as a header write followed by a payload
 * write; FrameBatch gathers frames in a fixed buffer for writeFrames to send at once; readFramed
 * rebuilds frames from a stream fed in arbitrary pieces and tells a clean end between frames from
 * a cut-short one. sendTokenHandshake and runProtocolQuery build on these, writing under a
 * deadline and, for the query, reading one answer within a bound and then closing. MemoryStream
 * and memoryPipe serve as the connection, recording each write with its more flag and deadline so
 * the tests can check how bytes were split.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "relay/frame.hpp"
#include "relay/query.hpp"
#include "support/memory_stream.hpp"

namespace hv::relay {
namespace {

using test::Bytes;
using test::bytes;
using test::MemoryStream;
using namespace std::chrono_literals;

// Payloads whose length matters more than their bytes.
Bytes repeat(std::size_t n, std::uint8_t value = 0x5a) { return Bytes(n, value); }

TEST(WriteFramed, HeaderAndPayloadAreTwoWrites) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes payload;
    Bytes header;
  };
  // The length bytes are big-endian: 256 gives 1, 0; the 16 bytes of abc get_protocol give 0x10;
  // 65535 fills both bytes.
  const Case cases[] = {
      {"empty payload", 0, {}, bytes({0, 0, 0})},
      {"handshake of abc", 0, bytes("abc"), bytes({0, 0, 3})},
      {"query of abc", 0, bytes("abc get_protocol"), bytes({0, 0, 0x10})},
      {"256 bytes", 0, repeat(256), bytes({0, 1, 0})},
      {"largest frame", 0, repeat(65535), bytes({0, 0xff, 0xff})},
      {"type kept", 7, bytes("x"), bytes({7, 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream conn;
    ASSERT_TRUE(writeFramed(conn, c.type, c.payload));
    auto writes = conn.writes();
    // An empty payload goes out as the header alone, in a single write.
    ASSERT_EQ(writes.size(), c.payload.empty() ? 1u : 2u);
    EXPECT_EQ(writes[0].data, c.header);
    // The header goes out together with the payload that follows it, never alone before it.
    EXPECT_EQ(writes[0].more, !c.payload.empty());
    if (!c.payload.empty()) {
      EXPECT_EQ(writes[1].data, c.payload);
      EXPECT_FALSE(writes[1].more);
    }
  }
}

// 65536 cannot be held in two length bytes, so the frame is refused before anything is written,
// and the next frame goes out whole.
TEST(WriteFramed, TooLargeWritesNothingAndLeavesTheConnectionUsable) {
  MemoryStream conn;
  auto sent = writeFramed(conn, dataFrame, repeat(65536));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "message too large");
  EXPECT_TRUE(conn.writes().empty());
  ASSERT_TRUE(writeFramed(conn, dataFrame, bytes("ok")));
  EXPECT_EQ(conn.written(), bytes({0, 0, 2, 'o', 'k'}));
}

// The header write's failure is returned with its message and kind unchanged.
TEST(WriteFramed, FailingHeaderWriteSkipsThePayload) {
  MemoryStream conn;
  conn.failWritesWith(Error{"i/o timeout", ErrorKind::timedOut});
  auto sent = writeFramed(conn, dataFrame, bytes("abc"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "i/o timeout");
  EXPECT_EQ(sent.error().kind, ErrorKind::timedOut);
}

// A batch's frames are laid out as writeFramed writes them, all queued ahead of one last write, so
// the stream may send them together; the relay reads the same frames either way.
TEST(WriteFrames, SeveralFramesLeaveInOneWrite) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
  };
  const Case cases[] = {
      {"one frame", {bytes("abc")}},
      {"two full reads", {repeat(8192, 1), repeat(8192, 2)}},
      {"sizes mixed", {bytes("a"), repeat(8192), bytes("bc"), repeat(300, 7)}},
      {"an empty frame inside", {bytes("a"), {}, bytes("b")}},
      {"an empty frame last", {bytes("a"), {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for four frames with 8192-byte payloads, enough for every case.
    FrameBatch batch(4 * (frameHeaderSize + 8192));
    Bytes expected;
    // Each payload is also written alone with writeFramed, so the batch must produce exactly those
    // frames back to back.
    for (const auto& payload : c.payloads) {
      ASSERT_TRUE(batch.append(dataFrame, payload));
      MemoryStream one;
      ASSERT_TRUE(writeFramed(one, dataFrame, payload));
      Bytes alone = one.written();
      expected.insert(expected.end(), alone.begin(), alone.end());
    }
    EXPECT_EQ(batch.frames(), c.payloads.size());

    MemoryStream conn;
    ASSERT_TRUE(writeFrames(conn, batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(conn.written(), expected);
    auto writes = conn.writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_FALSE(writes.back().more) << "the last piece must be the write that sends them";
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_TRUE(writes[i].more) << "piece " << i;

    // Reading the bytes back frame by frame checks that empty frames, inside or last, keep their
    // place.
    MemoryStream relay;
    relay.feed(conn.written());
    relay.finish();
    for (const auto& payload : c.payloads) {
      auto frame = readFramed(relay);
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->payload, payload);
    }
  }
}

// With 3-byte headers: a 26-byte batch offers 23 bytes of room. Ten bytes are filled but add
// commits only 4, using 3 + 4 = 7 and leaving 26 - 7 - 3 = 16 for the next payload after its
// header. So 17 is refused, 16 fills the batch exactly, and then even an empty frame is refused
// because its header no longer fits. The written bytes are the 4-byte frame and then the 16-byte
// one.
TEST(WriteFrames, ABatchHoldsWhatFitsAndReadsFillItsRoom) {
  FrameBatch batch(26);
  EXPECT_EQ(batch.room(8).size(), 8u);
  EXPECT_EQ(batch.room().size(), 26 - frameHeaderSize);
  auto room = batch.room(10);
  std::fill(room.begin(), room.end(), 'x');
  batch.add(dataFrame, 4);  // a read of 4 bytes
  EXPECT_EQ(batch.room().size(), 26 - 2 * frameHeaderSize - 4);
  EXPECT_FALSE(batch.append(dataFrame, repeat(17)));
  EXPECT_EQ(batch.frames(), 1u);
  EXPECT_TRUE(batch.append(dataFrame, repeat(16)));
  EXPECT_TRUE(batch.room().empty());
  EXPECT_FALSE(batch.append(dataFrame, {}));

  MemoryStream conn;
  ASSERT_TRUE(writeFrames(conn, batch));
  Bytes expected = bytes({0, 0, 4, 'x', 'x', 'x', 'x', 0, 0, 16});
  Bytes sixteen = repeat(16);
  expected.insert(expected.end(), sixteen.begin(), sixteen.end());
  EXPECT_EQ(conn.written(), expected);

  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(batch.room().size(), 26 - frameHeaderSize);

  // A batch sized for one header and the largest payload takes exactly that frame and nothing
  // bigger.
  FrameBatch large(frameHeaderSize + maxFramePayload);
  EXPECT_FALSE(large.append(dataFrame, repeat(maxFramePayload + 1)));
  EXPECT_TRUE(large.append(dataFrame, repeat(maxFramePayload)));
}

// The batch is emptied even when the write fails, so a second writeFrames has nothing to send and
// succeeds without writing.
TEST(WriteFrames, AFailedWriteEmptiesTheBatch) {
  FrameBatch batch(64);
  ASSERT_TRUE(batch.append(dataFrame, bytes("ab")));
  ASSERT_TRUE(batch.append(dataFrame, bytes("cd")));
  MemoryStream conn;
  conn.failWritesWith(Error{"broken pipe"});
  auto sent = writeFrames(conn, batch);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "broken pipe");
  EXPECT_TRUE(batch.empty());
  MemoryStream nothing;
  EXPECT_TRUE(writeFrames(nothing, batch));
  EXPECT_TRUE(nothing.writes().empty());
}

// The relay may deliver a frame in any pieces; the reader must put them back together.
TEST(ReadFramed, ReassemblesFramesFromPieces) {
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    std::uint8_t type;
    Bytes payload;
  };
  Bytes big = repeat(65535, 0xa5);
  Bytes bigFrame = bytes({0, 0xff, 0xff});
  bigFrame.insert(bigFrame.end(), big.begin(), big.end());
  // Type and payload must come out the same however header and payload are split across reads.
  const Case cases[] = {
      {"one piece", {bytes({0, 0, 3, 'a', 'b', 'c'})}, 0, bytes("abc")},
      {"header split 1+2", {bytes({1}), bytes({0, 2}), bytes("hi")}, 1, bytes("hi")},
      {"header split 2+1", {bytes({0, 0}), bytes({2, 'h'}), bytes("i")}, 0, bytes("hi")},
      {"byte by byte", {bytes({0}), bytes({0}), bytes({1}), bytes("z")}, 0, bytes("z")},
      {"empty payload", {bytes({9, 0, 0})}, 9, {}},
      {"largest frame", {bigFrame}, 0, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream conn;
    for (const auto& p : c.pieces) conn.feed(p);
    conn.finish();
    auto frame = readFramed(conn);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(frame->type, c.type);
    EXPECT_EQ(frame->payload, c.payload);

    // Without finish the frame still completes: the reader returns once it has the bytes the
    // header promised, without waiting for the end of the stream.
    MemoryStream again;
    for (const auto& p : c.pieces) again.feed(p);
    FrameBuffer buffer;
    ASSERT_TRUE(readFramed(again, buffer));
    EXPECT_EQ(buffer.type, c.type);
    EXPECT_EQ(Bytes(buffer.payload().begin(), buffer.payload().end()), c.payload);
  }
}

TEST(ReadFramed, ConsecutiveFramesInOnePiece) {
  MemoryStream conn;
  // Three frames in one read: type 0 with a, type 1 with {}, and an empty type 0 frame; the buffer
  // is reused for each and then meets a clean EOF.
  conn.feed(bytes({0, 0, 1, 'a', 1, 0, 2, '{', '}', 0, 0, 0}));
  conn.finish();
  FrameBuffer buffer;
  const std::pair<std::uint8_t, std::string> expected[] = {{0, "a"}, {1, "{}"}, {0, ""}};
  for (const auto& [type, payload] : expected) {
    ASSERT_TRUE(readFramed(conn, buffer));
    EXPECT_EQ(buffer.type, type);
    EXPECT_EQ(std::string(buffer.payload().begin(), buffer.payload().end()), payload);
  }
  auto end = readFramed(conn, buffer);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "EOF");
}

TEST(ReadFramed, EndOfStreamRules) {
  struct Case {
    const char* name;
    Bytes sent;
    const char* message;
    ErrorKind kind;
  };
  // Zero bytes is the only clean end; a partial header, a header alone or a short payload are all
  // unexpectedEnd.
  const Case cases[] = {
      {"nothing sent", {}, "EOF", ErrorKind::endOfStream},
      {"one header byte", bytes({0}), "unexpected EOF", ErrorKind::unexpectedEnd},
      {"two header bytes", bytes({0, 0}), "unexpected EOF", ErrorKind::unexpectedEnd},
      {"header only", bytes({0, 0, 4}), "unexpected EOF", ErrorKind::unexpectedEnd},
      {"inside payload", bytes({0, 0, 4, 'a', 'b'}), "unexpected EOF", ErrorKind::unexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream conn;
    conn.feed(c.sent);
    conn.finish();
    auto frame = readFramed(conn);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().message, c.message);
    EXPECT_EQ(frame.error().kind, c.kind);
    // Only an end between frames is a clean end of a tunnel; any other leaves it cut short.
    EXPECT_EQ(cutShort(frame.error()), c.kind != ErrorKind::endOfStream);
  }
}

TEST(ReadFramed, OtherFailuresPassUnchanged) {
  for (const char* failure : {"connection reset by peer", "tls: bad record mac"}) {
    // Whether nothing was sent or only 1 of 5 promised payload bytes, the stream's own error comes
    // back with kind other.
    for (Bytes sent : {Bytes{}, bytes({0, 0, 5, 'a'})}) {
      SCOPED_TRACE(failure);
      MemoryStream conn;
      conn.feed(sent);
      conn.failReadsWith(Error{failure});
      auto frame = readFramed(conn);
      ASSERT_FALSE(frame);
      EXPECT_EQ(frame.error().message, failure);
      EXPECT_EQ(frame.error().kind, ErrorKind::other);
      // Even between frames: a broken connection may have lost what the relay still sent.
      EXPECT_TRUE(cutShort(frame.error()));
    }
  }
}

// Header and token are two writes, each under a deadline about 5s after the call; afterwards the
// deadline is cleared and the connection stays open.
TEST(TokenHandshake, SendsTheTokenUnderAWriteDeadlineThenClearsIt) {
  MemoryStream conn;
  auto before = platform::Clock::now();
  ASSERT_TRUE(sendTokenHandshake(conn, "abc"));
  auto writes = conn.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(conn.written(), bytes({0, 0, 3, 0x61, 0x62, 0x63}));
  for (const auto& w : writes) {
    ASSERT_TRUE(w.deadline);
    EXPECT_GE(*w.deadline, before + 5s);
    EXPECT_LE(*w.deadline, platform::Clock::now() + 5s);
  }
  EXPECT_FALSE(conn.writeDeadline());
  EXPECT_FALSE(conn.closed());  // the caller keeps the connection for its tunnel
}

TEST(TokenHandshake, FailureStillClearsTheDeadline) {
  MemoryStream conn;
  conn.failWritesWith(Error{"i/o timeout", ErrorKind::timedOut});
  auto sent = sendTokenHandshake(conn, "abc");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::timedOut);
  EXPECT_FALSE(conn.writeDeadline());

  // A 65536-byte token cannot fit one frame and is refused without any write.
  MemoryStream tooLong;
  EXPECT_EQ(sendTokenHandshake(tooLong, std::string(65536, 't')).error().message, "message too large");
  EXPECT_TRUE(tooLong.writes().empty());
}

// The query payload is the token, a space and get_protocol: 3 + 1 + 12 = 16 bytes, length 0x10.
TEST(ProtocolQuery, SendsTheQueryReadsTheAnswerAndCloses) {
  MemoryStream conn;
  conn.feed(bytes({0, 0, 3, 's', 's', 'h'}));
  auto before = platform::Clock::now();
  auto protocol = runProtocolQuery(conn, "abc", 30'000ms);
  ASSERT_TRUE(protocol) << protocol.error().message;
  EXPECT_EQ(*protocol, "ssh");
  Bytes query = bytes({0, 0, 0x10});
  Bytes text = bytes("abc get_protocol");
  query.insert(query.end(), text.begin(), text.end());
  EXPECT_EQ(conn.written(), query);
  for (const auto& w : conn.writes()) {
    ASSERT_TRUE(w.deadline);
    EXPECT_GE(*w.deadline, before + 5s);
  }
  EXPECT_TRUE(conn.closed());
}

// The answer's type byte, here 1, does not change the result.
TEST(ProtocolQuery, AnswerOfAnyTypeIsTheProtocolName) {
  MemoryStream conn;
  conn.feed(bytes({1, 0, 3, 'v', 'n', 'c'}));
  EXPECT_EQ(runProtocolQuery(conn, "abc", 30'000ms).value_or("failed"), "vnc");
}

TEST(ProtocolQuery, FailuresCloseTheConnection) {
  struct Case {
    const char* name;
    std::string token;
    Bytes answer;
    bool failWrites;
    const char* message;
  };
  // A token of 65523 bytes plus 13 for the space and get_protocol makes 65536 bytes, one too many.
  const Case cases[] = {
      {"relay closes without answering", "abc", {}, false, "EOF"},
      {"relay closes inside the answer", "abc", bytes({0, 0, 3, 's'}), false, "unexpected EOF"},
      {"token too long for a frame", std::string(65523, 't'), {}, false, "message too large"},
      {"write fails", "abc", {}, true, "broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream conn;
    conn.feed(c.answer);
    conn.finish();
    if (c.failWrites) conn.failWritesWith(Error{"broken pipe"});
    auto protocol = runProtocolQuery(conn, c.token, 30'000ms);
    ASSERT_FALSE(protocol);
    EXPECT_EQ(protocol.error().message, c.message);
    EXPECT_TRUE(conn.closed());
  }
}

// 65522 + 13 = 65535, the largest length, sent as 0xff 0xff.
TEST(ProtocolQuery, LongestTokenThatFitsIsSent) {
  MemoryStream conn;
  conn.feed(bytes({0, 0, 3, 'r', 'd', 'p'}));
  EXPECT_EQ(runProtocolQuery(conn, std::string(65522, 't'), 30'000ms).value_or("failed"), "rdp");
  EXPECT_EQ(conn.writes().at(0).data, bytes({0, 0xff, 0xff}));
}

TEST(ProtocolQuery, SilentRelayTimesOut) {
  // The relay end never writes or closes, so only the 200ms bound ends the wait; the elapsed time
  // must reach it yet stay well under 5s.
  auto [conn, relay] = test::memoryPipe();
  auto started = platform::Clock::now();
  auto protocol = runProtocolQuery(*conn, "abc", 200ms);
  auto waited = platform::Clock::now() - started;
  ASSERT_FALSE(protocol);
  EXPECT_NE(protocol.error().message.find("timed out"), std::string::npos) << protocol.error().message;
  EXPECT_EQ(protocol.error().kind, ErrorKind::timedOut);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(conn->closed());
}

// The bound is on the whole answer, not on each read: a relay that trickles it out a byte at a
// time, each byte well within the bound, still runs out of it.
TEST(ProtocolQuery, AnswerTricklingPastTheBoundTimesOut) {
  auto [conn, relay] = test::memoryPipe();
  // Eight bytes 100ms apart take about 800ms, past the 300ms bound, so the query fails near 300ms
  // while the thread keeps writing until it is joined.
  std::thread trickle([relay = relay.get()] {
    for (std::uint8_t byte : bytes({0, 0, 5, 'h', 't', 't', 'p', 's'})) {
      std::this_thread::sleep_for(100ms);
      relay->write(std::span(&byte, 1));
    }
  });
  auto started = platform::Clock::now();
  auto protocol = runProtocolQuery(*conn, "abc", 300ms);
  auto waited = platform::Clock::now() - started;
  trickle.join();
  // If the query succeeds against expectation, the name it got is printed.
  ASSERT_FALSE(protocol) << *protocol;
  EXPECT_EQ(protocol.error().message, "timed out waiting for the relay's answer");
  EXPECT_EQ(protocol.error().kind, ErrorKind::timedOut);
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(conn->closed());
}

// An answer that arrives in time, even after a pause and in pieces, is not cut off.
TEST(ProtocolQuery, SlowAnswerWithinTheBoundSucceeds) {
  auto [conn, relay] = test::memoryPipe();
  // Two header bytes after 100ms, the rest after another 50ms, all well inside the 5s bound.
  std::thread answer([relay = relay.get()] {
    std::this_thread::sleep_for(100ms);
    relay->write(bytes({0, 0}));
    std::this_thread::sleep_for(50ms);
    relay->write(bytes({4, 'h', 't', 't', 'p'}));
  });
  auto protocol = runProtocolQuery(*conn, "abc", 5'000ms);
  answer.join();
  ASSERT_TRUE(protocol) << protocol.error().message;
  EXPECT_EQ(*protocol, "http");
}

}  // namespace
}  // namespace hv::relay
