// TLS to loopback peers (tls_peer.py): verification, full duplex, deadlines, closing and its alert,
// a refused renegotiation.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <map>
#include <stop_token>
#include <thread>

#include "platform/system.hpp"
#include "platform/tls.hpp"
#include "relay/frame.hpp"
#include "support.hpp"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;

// The peers' ports from HV_TLS_PEERS ("echo=4101,silent=4102,...").
std::map<std::string, int> peerPorts() {
  std::map<std::string, int> ports;
  // A missing variable reads as empty and gives an empty map, which makes SetUp skip.
  std::string list = environmentVariable("HV_TLS_PEERS").value_or("");
  std::size_t at = 0;
  while (at < list.size()) {
    // find gives npos for the last item, which min turns into the list's end; at then steps past
    // the comma. Example: "echo=4101,silent=4102" gives echo 4101 and silent 4102.
    std::size_t end = std::min(list.find(',', at), list.size());
    std::string item = list.substr(at, end - at);
    // Items without '=' are skipped, a repeated name keeps its last port, and a port that is not a
    // number makes std::stoi throw.
    if (auto eq = item.find('='); eq != std::string::npos) ports[item.substr(0, eq)] = std::stoi(item.substr(eq + 1));
    at = end + 1;
  }
  return ports;
}

// Views the text's bytes without copying, so the span is valid only while the text's buffer is.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class Tls : public testing::Test {
 protected:
  void SetUp() override {
    ports = peerPorts();
    if (ports.empty()) GTEST_SKIP() << "HV_TLS_PEERS names no peers (scripts/test-windows.sh starts them)";
    control("reset");
  }

  Result<std::unique_ptr<Stream>> dial(const std::string& peer, const std::string& host,
                                       Clock::duration limit = 5s) {
    // ports.at throws for a peer that HV_TLS_PEERS does not name.
    SOCKET s = test::connectLoopback(ports.at(peer));
    if (s == INVALID_SOCKET) return fail("cannot connect to the " + peer + " peer");
    // The socket gets the relay socket settings before tlsClient runs the handshake on it.
    configureRelaySocket(static_cast<NativeSocket>(s));
    // The limit becomes one absolute deadline for the whole handshake, which
    // HandshakeGivesUpAtItsDeadline checks.
    return tlsClient(static_cast<NativeSocket>(s), host, Clock::now() + limit);
  }

  // One request to the peers' control port and its one-line answer.
  std::string control(const std::string& request) {
    SOCKET s = test::connectLoopback(ports.at("control"));
    std::string line = request + "\n";
    send(s, line.data(), static_cast<int>(line.size()), 0);
    std::string answer;
    char c;
    while (recv(s, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    closesocket(s);
    return answer;
  }

  std::string readAll(Stream& stream, std::size_t size) {
    std::string out;
    std::uint8_t buffer[4096];
    // Stops at size bytes or more, or at the first failed read; a last read can carry it past
    // size, and a failure returns what came before it.
    while (out.size() < size) {
      auto got = stream.read(buffer);
      if (!got) break;
      out.append(reinterpret_cast<char*>(buffer), *got);
    }
    return out;
  }

  std::map<std::string, int> ports;
};

TEST_F(Tls, EchoesAndSendsTheClosingAlert) {
  auto stream = dial("echo", "localhost");
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->write(bytes("hello relay")));
  EXPECT_EQ(readAll(**stream, 11), "hello relay");
  (*stream)->close();
  // After the close the peer's record for this connection tells how it ended and which server name
  // it received.
  std::string record = control("next");
  EXPECT_NE(record.find("\"end\": \"close_notify\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"sni\": \"localhost\""), std::string::npos) << record;
  // Wine's SChannel speaks TLS 1.2 only; Windows may settle on 1.3.
  if (test::runningUnderWine()) {
    EXPECT_NE(record.find("TLSv1.2"), std::string::npos) << record;
  }
}

TEST_F(Tls, SendsNoServerNameForAnAddress) {
  // A host given as an IP address sends no server name, which the record shows as null.
  auto stream = dial("echo", "127.0.0.1");
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->write(bytes("x")));
  EXPECT_EQ(readAll(**stream, 1), "x");
  (*stream)->close();
  std::string record = control("next");
  EXPECT_NE(record.find("\"sni\": null"), std::string::npos) << record;
}

TEST_F(Tls, ResumesNoSession) {
  // Two connections in a row: the second must run a full handshake too, not resume the first one's
  // session.
  for (int i = 0; i < 2; ++i) {
    auto stream = dial("echo", "localhost");
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE((*stream)->write(bytes("x")));
    EXPECT_EQ(readAll(**stream, 1), "x");
    (*stream)->close();
    std::string record = control("next");
    EXPECT_NE(record.find("\"resumed\": false"), std::string::npos) << "connection " << i << ": " << record;
  }
}

TEST_F(Tls, RejectsServersItMustNotTrust) {
  struct Case {
    const char* what;
    const char* peer;
    const char* host;
  };
  // Three ways verification must fail; each must end the handshake with an error naming the
  // certificate.
  for (Case c : {Case{"host name not in the certificate", "echo", "wrong.example"},
                 Case{"address not in the certificate", "echo", "127.0.0.2"},
                 Case{"CA not trusted", "untrusted", "localhost"}}) {
    auto stream = dial(c.peer, c.host);
    ASSERT_FALSE(stream) << c.what;
    EXPECT_NE(stream.error().message.find("certificate"), std::string::npos) << c.what << ": " << stream.error().message;
  }
}

TEST_F(Tls, OffersNoRsaKeyExchange) {
  auto stream = dial("rsa", "localhost");
  // Only under Wine does a success become a skip; elsewhere a success fails the EXPECT below.
  if (stream && test::runningUnderWine())
    GTEST_SKIP() << "Wine's SChannel ignores the disabled key exchange; Windows honours it";
  EXPECT_FALSE(stream) << "a server offering only RSA key exchange must fail the handshake";
}

TEST_F(Tls, HandshakeGivesUpAtItsDeadline) {
  auto start = Clock::now();
  auto stream = dial("mute", "localhost", 1s);
  auto took = Clock::now() - start;
  ASSERT_FALSE(stream);
  // At least 900 ms shows the handshake waited for its deadline; under 4 s shows it did not go on
  // past it.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
}

TEST_F(Tls, ReadsAndWritesAtOnceOnOneConnection) {
  auto stream = dial("echo", "localhost");
  ASSERT_TRUE(stream) << stream.error().message;
  std::string sent;
  // About 3 MiB of "0,1,2,…" text, so a lost, doubled or misplaced piece changes the content.
  for (int i = 0; sent.size() < 3 * 1024 * 1024; ++i) sent += std::to_string(i) + ",";
  std::string received;
  // The reader runs beside the writes; without it the echoed bytes would fill the socket buffers
  // and the writes would block for good.
  std::thread reader([&] { received = readAll(**stream, sent.size()); });
  // Unequal pieces, some larger than one TLS record.
  std::size_t at = 0;
  // Piece sizes follow piece*7 % 40000 + 1: 1, 8, 57, 400, 2801, 19608, 17257, and on, so they
  // vary and some exceed the 16 KiB a TLS record carries.
  for (std::size_t piece = 1; at < sent.size(); piece = piece * 7 % 40000 + 1) {
    std::size_t n = std::min(piece, sent.size() - at);
    ASSERT_TRUE((*stream)->write(bytes(std::string_view(sent).substr(at, n))));
    at += n;
  }
  reader.join();
  // Compared with == so a failure prints only the two sizes, not two 3 MiB strings.
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

// A frame's header is held for its payload; the peer sees the frame's bytes in order whatever the
// payload's size, and a held header never goes out on its own after a close.
TEST_F(Tls, FrameHeaderGoesOutWithItsPayload) {
  auto stream = dial("echo", "localhost");
  ASSERT_TRUE(stream) << stream.error().message;
  std::string expected;
  // Sizes run from 1 up to 65535, the most a two-byte length holds, including sizes on and past
  // the 16384-byte record limit.
  for (std::size_t size : {1u, 8192u, 16384u, 40000u, 65535u}) {
    std::string payload(size, static_cast<char>('a' + size % 26));
    ASSERT_TRUE(relay::writeFramed(**stream, 0, bytes(payload)));
    // Each expected frame is a zero byte, the size's high byte, its low byte, then the payload:
    // size 40000 gives 0x00, 0x9C, 0x40.
    expected += std::string{'\0', static_cast<char>(size >> 8), static_cast<char>(size & 0xff)} + payload;
  }
  EXPECT_TRUE(readAll(**stream, expected.size()) == expected);
  // writeMore is accepted right before the close; after the close a plain write fails.
  ASSERT_TRUE((*stream)->writeMore(bytes("abc")));
  (*stream)->close();
  EXPECT_FALSE((*stream)->write(bytes("x")));
}

TEST_F(Tls, ServerEndIsEndOfStream) {
  // With "bye" the peer's echo is read before its end; with "drop" no echo is read. Either way the
  // next read reports endOfStream with the message "EOF".
  for (const char* how : {"bye\n", "drop\n"}) {
    auto stream = dial("echo", "localhost");
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE((*stream)->write(bytes(how)));
    if (std::string_view(how) == "bye\n") {
      EXPECT_EQ(readAll(**stream, 4), "bye\n");
    }
    std::uint8_t buffer[16];
    auto got = (*stream)->read(buffer);
    ASSERT_FALSE(got) << how;
    EXPECT_EQ(got.error().kind, ErrorKind::endOfStream) << how << got.error().message;
    EXPECT_EQ(got.error().message, "EOF");
    // A second read reports endOfStream again: once reached, the end stays.
    auto again = (*stream)->read(buffer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::endOfStream);
  }
}

// A connection that waits unused is watched for the server's end, which a stop cuts short; the
// bytes the server sends before its end stay for the next read.
TEST_F(Tls, WaitForEndSeesTheServersEndAndGivesWayToAStop) {
  auto silent = dial("silent", "localhost");
  ASSERT_TRUE(silent) << silent.error().message;
  // The silent peer never ends, so the wait runs out at 300 ms and returns false.
  EXPECT_FALSE((*silent)->waitForEnd(Clock::now() + 300ms, {}));
  std::stop_source stop;
  // The stop comes 200 ms into a 20 s wait; a return within 10 s shows the stop ended it, and the
  // result is false because the server did not end.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  EXPECT_FALSE((*silent)->waitForEnd(Clock::now() + 20s, stop.get_token()));
  stopper.join();
  EXPECT_LT(Clock::now() - start, 10s) << "the stop did not end the wait";

  for (const char* how : {"drop\n", "hello\n"}) {
    auto stream = dial("echo", "localhost");
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_TRUE((*stream)->write(bytes(how)));
    bool drops = std::string_view(how) == "drop\n";
    // The echo comes back and the peer holds on; a drop ends the connection.
    EXPECT_EQ((*stream)->waitForEnd(Clock::now() + (drops ? 10s : 1s), {}), drops) << how;
    if (!drops) {
      // The echo that arrived before the wait is still there to read, so watching for the end used
      // none of it.
      EXPECT_EQ(readAll(**stream, 6), "hello\n");
    }
  }
}

// A TLS 1.2 server asking to renegotiate fails the connection: the program renegotiates nothing.
TEST_F(Tls, RefusesARenegotiation) {
  auto stream = dial("renegotiate", "localhost");
  ASSERT_TRUE(stream) << stream.error().message;
  ASSERT_TRUE((*stream)->write(bytes("renegotiate please\n")));
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    // The watchdog waits up to 200 × 50 ms = 10 s for the read to return, then closes the stream
    // so a read still blocked fails.
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(50ms);
    if (!done) (*stream)->close();  // a read left waiting fails the test instead of hanging it
  });
  std::uint8_t buffer[64];
  auto got = (*stream)->read(buffer);
  done = true;
  watchdog.join();
  // The streamed message is built only when the assertion fails, that is when got holds a byte
  // count, so *got is valid there.
  ASSERT_FALSE(got) << "read " << *got << " bytes";
  EXPECT_NE(got.error().message.find("renegotiate"), std::string::npos) << got.error().message;
}

TEST_F(Tls, CloseUnblocksAReaderAndAWriter) {
  // The silent peer reads nothing, so the writer fills the buffers and blocks while the reader
  // gets no data.
  auto stream = dial("silent", "localhost");
  ASSERT_TRUE(stream) << stream.error().message;
  std::atomic<bool> readerDone{false};
  std::atomic<bool> writerDone{false};
  std::thread reader([&] {
    std::uint8_t buffer[64];
    EXPECT_FALSE((*stream)->read(buffer));
    readerDone = true;
  });
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'w');
    // Writes 64 KiB chunks until one fails, which the close below brings about.
    while ((*stream)->write(bytes(chunk))) {
    }
    writerDone = true;
  });
  std::this_thread::sleep_for(1500ms);  // the peer reads nothing: the writer is blocked by now
  EXPECT_FALSE(readerDone);
  EXPECT_FALSE(writerDone);
  auto start = Clock::now();
  (*stream)->close();
  reader.join();
  writer.join();
  // Both blocked threads must be released and joined within 2 s of the close.
  EXPECT_LT(Clock::now() - start, 2s) << "close must not wait for the alert while a write is under way";
  std::uint8_t buffer[1];
  // After the close both read and write keep failing.
  EXPECT_FALSE((*stream)->read(buffer));
  EXPECT_FALSE((*stream)->write(bytes("x")));
}

TEST_F(Tls, WriteFailsAtItsDeadlineAndStaysFailed) {
  auto stream = dial("silent", "localhost");
  ASSERT_TRUE(stream) << stream.error().message;
  std::string chunk(64 * 1024, 'w');
  auto start = Clock::now();
  (*stream)->setWriteDeadline(start + 1s);
  Result<> written;
  // Chunks go out until the peer's unread data stops them; the failing write must come from the 1
  // s deadline, so it reports timedOut between 900 ms and 3 s. The 30 s guard ends the loop if
  // writes never block.
  while ((written = (*stream)->write(bytes(chunk)))) {
    ASSERT_LT(Clock::now() - start, 30s) << "the peer never pushed back";
  }
  auto took = Clock::now() - start;
  EXPECT_EQ(written.error().kind, ErrorKind::timedOut) << written.error().message;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  (*stream)->clearDeadlines();
  auto again = (*stream)->write(bytes("x"));
  ASSERT_FALSE(again) << "a stream that missed a write deadline is not written again";
  EXPECT_EQ(again.error().kind, ErrorKind::timedOut);
}

TEST_F(Tls, PastDeadlineFailsAtOnceAndClearingLiftsIt) {
  auto stream = dial("echo", "localhost");
  ASSERT_TRUE(stream) << stream.error().message;
  (*stream)->setWriteDeadline(Clock::now() + 5s);
  ASSERT_TRUE((*stream)->write(bytes("in time")));
  (*stream)->clearDeadlines();
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE((*stream)->write(bytes("!")));
  // The peer echoes both writes, 7 bytes and then 1, read back as one 8-byte text.
  EXPECT_EQ(readAll(**stream, 8), "in time!");
  (*stream)->setWriteDeadline(Clock::now() - 1s);
  auto late = (*stream)->write(bytes("late"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::timedOut);
}

}  // namespace
}  // namespace hv::platform
