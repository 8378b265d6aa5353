// The relay connection's TLS client against a real OpenSSL server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "certs/test_ca.hpp"
#include "certs/tls_server.hpp"
#include "platform/tls.hpp"
#include "relay/frame.hpp"
#include "support/read_deadline.hpp"
#include "support/trusted_ca.hpp"

namespace hv::platform {
namespace {

using namespace std::chrono_literals;
using testca::Authority;
using testca::Credentials;
using testca::ServerOptions;
using testca::ServerSession;
using testca::TlsServer;
using Bytes = std::vector<std::uint8_t>;

// Copies the characters as bytes, with no change of encoding.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

// The CA that the system trust store holds for these tests, and one that it does not.
struct Pki {
  // The authority that the system trust store is set up to hold for these tests. Certificates it
  // issues verify without extra configuration.
  const Authority& trusted = test::trustedTestCA();
  // Created fresh, so no trust store holds it, and its certificates must fail verification.
  Authority untrusted = Authority::create("hv untrusted test CA");

  Credentials server(std::vector<std::string> names, std::vector<std::string> ips = {}) const {
    // Issues a certificate from the trusted authority with the given DNS names and IP addresses in
    // it.
    return trusted.issue({.dnsNames = std::move(names), .ipAddresses = std::move(ips)});
  }
};

const Pki& pki() {
  // A function-local static: built once, on first use, and shared by every test, so the untrusted
  // authority is created only once per run.
  static const Pki made;
  return made;
}


NativeSocket connectTo(const std::string& address, std::uint16_t port) {
  // A colon is taken to mean an IPv6 literal. The raw descriptor is returned for the caller to own
  // even if connect failed; that failure is recorded as a test failure.
  bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&storage), length), 0) << address << " " << port;
  return fd;
}

Result<std::unique_ptr<Stream>> dialServer(const TlsServer& server, const std::string& address,
                                           const std::string& host) {
  NativeSocket fd = connectTo(address, server.port());
  // The socket gets the relay settings before the TLS client takes it, as a real relay connection
  // would.
  configureRelaySocket(fd);
  // The handshake must finish within 5 s of now.
  return tlsClient(fd, host, Clock::now() + 5s);
}

bool ipv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding to ::1 with port 0 succeeds only where the host has IPv6 loopback. The IPv6 case below
  // is added only then.
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

Bytes readExactly(Stream& conn, std::size_t count) {
  Bytes data(count);
  std::size_t filled = 0;
  while (filled < count) {
    // A read may return fewer bytes than asked for, so the loop asks for the rest each time.
    auto got = conn.read(std::span(data).subspan(filled));
    if (!got) {
      ADD_FAILURE() << "read failed after " << filled << " bytes: " << got.error().message;
      // On error it returns only what arrived, so the caller's comparison fails with a useful
      // difference instead of reading garbage.
      data.resize(filled);
      return data;
    }
    filled += *got;
  }
  return data;
}

TEST(TlsClient, VerifiesTheRelayAndSendsTheNameOnlyForNames) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    Credentials credentials;
    std::string listen;
    std::string host;
    // The message must match exactly, including the "tls: certificate verify failed:" prefix.
    const char* error;  // nullptr: the handshake must succeed
    ServerOptions tweak = {};
  };
  std::vector<Case> cases = {
      {"name in the certificate", pki().server({"localhost"}), "127.0.0.1", "localhost", nullptr},
      {"IPv4 literal in the certificate", pki().server({}, {"127.0.0.1"}), "127.0.0.1", "127.0.0.1", nullptr},
      {"wrong host name", pki().server({"relay.example"}), "127.0.0.1", "localhost",
       "tls: certificate verify failed: hostname mismatch"},
      {"address not in the certificate", pki().server({"localhost"}), "127.0.0.1", "127.0.0.1",
       "tls: certificate verify failed: IP address mismatch"},
      {"untrusted authority", pki().untrusted.issue({.dnsNames = {"localhost"}}), "127.0.0.1", "localhost",
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"expired certificate",
       pki().trusted.issue({.dnsNames = {"localhost"}, .notBefore = now - 72h, .notAfter = now - 24h}),
       "127.0.0.1", "localhost", "tls: certificate verify failed: certificate has expired"},
  };
  if (ipv6Loopback()) {
    cases.push_back({"IPv6 literal in the certificate", pki().server({}, {"::1"}), "::1", "::1", nullptr});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> sentName;
    ServerOptions options{.credentials = c.credentials, .address = c.listen};
    TlsServer server(options, [&](ServerSession& session) {
      // Hands the name the client sent in its hello to the test before echoing.
      sentName.set_value(session.serverName);
      session.echo();
    });
    auto conn = dialServer(server, c.listen, c.host);
    if (c.error) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().message, c.error);
      // A failed case never reaches the session, so the promise is left unset and the next case
      // begins.
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().message;
    bool literal = c.host == "127.0.0.1" || c.host == "::1";
    // A literal address must send no server name; a host name must be sent as it is.
    EXPECT_EQ(sentName.get_future().get(), literal ? "" : c.host);
    // A round trip through the server's echo shows the connection carries data both ways.
    ASSERT_TRUE((*conn)->write(bytes("ping")));
    EXPECT_EQ(text(readExactly(**conn, 4)), "ping");
  }
}

TEST(TlsClient, RefusesOldVersionsAndRsaKeyExchange) {
  struct Case {
    const char* name;
    ServerOptions options;
    bool accepted;
  };
  Credentials ecdsa = pki().server({"localhost"});
  // An RSA certificate, for the cases that differ in key exchange.
  Credentials rsa = pki().trusted.issue({.dnsNames = {"localhost"}, .keyType = testca::KeyType::rsa2048});
  const Case cases[] = {
      {"TLS 1.2 only", {.credentials = ecdsa, .minVersion = TLS1_2_VERSION, .maxVersion = TLS1_2_VERSION}, true},
      {"TLS 1.3 only", {.credentials = ecdsa, .minVersion = TLS1_3_VERSION, .maxVersion = TLS1_3_VERSION}, true},
      {"TLS 1.2 with an RSA certificate and forward secrecy",
       {.credentials = rsa, .maxVersion = TLS1_2_VERSION, .cipherList = "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {"TLS 1.0 and 1.1 only",
       {.credentials = ecdsa, .minVersion = TLS1_VERSION, .maxVersion = TLS1_1_VERSION,
        .cipherList = "DEFAULT:@SECLEVEL=0"},
       false},
      {"RSA key exchange only",
       {.credentials = rsa, .maxVersion = TLS1_2_VERSION, .cipherList = "AES128-GCM-SHA256:AES256-SHA256:AES128-SHA"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.options, [](ServerSession& session) { session.echo(); });
    auto conn = dialServer(server, "127.0.0.1", "localhost");
    EXPECT_EQ(conn.has_value(), c.accepted) << (conn ? "" : conn.error().message);
    // A refused handshake must still report its error as a TLS error.
    if (!c.accepted && !conn) {
      EXPECT_TRUE(conn.error().message.starts_with("tls: ")) << conn.error().message;
    }
  }
}

TEST(TlsClient, HandshakeGivesUpAtTheDeadline) {
  // Accepts TCP (the backlog does it) but never speaks TLS.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);

  auto started = Clock::now();
  // The raw descriptor goes straight to tlsClient with a 300 ms deadline.
  auto conn = tlsClient(connectTo("127.0.0.1", ntohs(a.sin_port)), "localhost", started + 300ms);
  auto waited = Clock::now() - started;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, ErrorKind::timedOut);
  // It must wait until the deadline and give up soon after it, well within 3 s.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 3s);
  ::close(listener);
}

TEST(TlsStream, RelayEndsAreCleanEndsOfStream) {
  struct Case {
    const char* name;
    bool closeNotify;
  };
  // Whether or not close-notify is sent, a TCP close after a complete record must read as a clean
  // end of stream.
  for (const Case& c : {Case{"with close-notify", true}, Case{"TCP close at a record boundary", false}}) {
    SCOPED_TRACE(c.name);
    TlsServer server({.credentials = pki().server({"localhost"})}, [&](ServerSession& session) {
      session.write(bytes("bye"));
      // SSL_shutdown sends close-notify only in the first case; both cases then shut TCP down.
      if (c.closeNotify) SSL_shutdown(session.ssl);
      ::shutdown(SSL_get_fd(session.ssl), SHUT_RDWR);
    });
    auto conn = dialServer(server, "127.0.0.1", "localhost");
    ASSERT_TRUE(conn) << conn.error().message;
    EXPECT_EQ(text(readExactly(**conn, 3)), "bye");
    std::uint8_t buffer[16];
    auto end = (*conn)->read(buffer);
    ASSERT_FALSE(end);
    // The end is reported as the error "EOF" of kind endOfStream.
    EXPECT_EQ(end.error().message, "EOF");
    EXPECT_EQ(end.error().kind, ErrorKind::endOfStream);
  }
}

// One thread writes while another reads the echo: the pumps of every tunnel work this way.
TEST(TlsStream, FullDuplexUnderLoad) {
  TlsServer server({.credentials = pki().server({"localhost"})},
                   [](ServerSession& session) { session.echo(); });
  auto conn = dialServer(server, "127.0.0.1", "localhost");
  ASSERT_TRUE(conn) << conn.error().message;
  Stream& stream = **conn;

  // 8 MiB from a fixed seed, so every run sends the same bytes.
  Bytes sent(8 << 20);
  std::mt19937 random(7);
  for (auto& b : sent) b = static_cast<std::uint8_t>(random());

  // Writing runs on its own thread while this one reads the echo. Writing everything before
  // reading would fill both directions' buffers and stall both sides.
  auto writer = std::async(std::launch::async, [&]() -> std::string {
    std::size_t offset = 0, piece = 1;
    while (offset < sent.size()) {
      std::size_t n = std::min(piece, sent.size() - offset);
      if (auto done = stream.write(std::span(sent).subspan(offset, n)); !done) return done.error().message;
      offset += n;
      // Piece sizes run 1, 4, 13, 40, 121, …, tripling until the modulus wraps them. That keeps
      // them between 1 and 70001 bytes, both under and over the 16384-byte record limit.
      piece = piece * 3 % 70001 + 1;  // sizes from one byte to beyond a TLS record
    }
    return "";
  });
  Bytes received = readExactly(stream, sent.size());
  EXPECT_EQ(writer.get(), "");
  // The whole 8 MiB must come back in order.
  EXPECT_TRUE(received == sent);
}

// A server session that counts the application-data records it decrypts into `records` and hands
// the first `size` bytes it reads (fewer if the stream ends) to `arrived`.
auto countRecordsAndRead(std::size_t size, std::atomic<int>& records, std::promise<Bytes>& arrived) {
  return [size, &records, &arrived](ServerSession& session) {
    // The counter is attached before the callback is set, so the callback can find it on the first
    // record.
    SSL_set_msg_callback_arg(session.ssl, &records);
    SSL_set_msg_callback(session.ssl, [](int writing, int, int type, const void* data, std::size_t, SSL*,
                                         void* counter) {
      // Each decrypted TLS 1.3 record reports its inner type.
      if (!writing && type == SSL3_RT_INNER_CONTENT_TYPE &&
          *static_cast<const std::uint8_t*>(data) == SSL3_RT_APPLICATION_DATA) {
        // Atomic because the callback runs on the server's thread while the test reads the count.
        ++*static_cast<std::atomic<int>*>(counter);
      }
    });
    Bytes got(size);
    std::size_t filled = 0;
    while (filled < got.size()) {
      long n = session.read(std::span(got).subspan(filled));
      // Zero or less means the stream ended or failed, so whatever arrived is passed on.
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    got.resize(filled);
    arrived.set_value(got);
    // Keeps the session open until the server stops, so the client's connection stays up while the
    // test checks.
    session.server.waitUntilStopping();
  };
}

// A frame's header waits for its payload, so a frame up to a record's size is one record on the
// wire; the bytes are the same as two separate writes would send.
TEST(TlsStream, FrameHeaderAndPayloadShareARecord) {
  struct Case {
    std::size_t payload;
    int records;
  };
  // With the 3-byte header, 16381 + 3 = 16384 fills one record exactly, and 16382 + 3 needs two.
  // 20000 + 3 = 20003 is 16384 + 3619, which is 2 records. 65535 + 3 = 65538 is four full records
  // plus 2 bytes, which is 5. An empty payload is still one record carrying just the header.
  const Case cases[] = {{0, 1}, {1, 1}, {8192, 1}, {16381, 1}, {16382, 2}, {20000, 2}, {65535, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::atomic<int> records = 0;
    std::promise<Bytes> arrived;
    TlsServer server({.credentials = pki().server({"localhost"})}, countRecordsAndRead(c.payload + 3, records, arrived));
    auto conn = dialServer(server, "127.0.0.1", "localhost");
    ASSERT_TRUE(conn) << conn.error().message;

    Bytes payload(c.payload);
    // Multiplying by 7 gives each offset a different byte, so a shifted or reordered byte shows
    // up.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(relay::writeFramed(**conn, 5, payload));
    // The expected header is 5 (the first argument to writeFramed) followed by the length in two
    // big-endian bytes; for example, 20000 gives 0x4E 0x20.
    Bytes expected{5, std::uint8_t(c.payload >> 8), std::uint8_t(c.payload)};
    expected.insert(expected.end(), payload.begin(), payload.end());
    auto got = arrived.get_future();
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(got.get() == expected);
    EXPECT_EQ(records.load(), c.records);
  }
}

// Several frames queued with writeMore leave packed into full records, whether their bytes lie
// back to back (a batch) or apart; what the relay reads is the frames' bytes in order.
TEST(TlsStream, QueuedFramesSharePackedRecords) {
  struct Case {
    const char* name;
    std::vector<std::size_t> payloads;
    int records;
  };
  // Each frame adds 3 header bytes. 100 + 1 + 200 + 9 = 310 bytes is one record. 8192 + 8192 + 6 =
  // 16390 is just over 16384, so two records. 8192 + 8186 + 6 = 16384 is exactly one. Eight frames
  // of 8195 bytes make 65560, which needs 5. 5, 65535 and 5 make 65554, which also needs 5.
  const Case cases[] = {
      {"three small frames", {100, 1, 200}, 1},
      {"two full reads", {8192, 8192}, 2},             // 16390 bytes
      {"two reads that fill one record", {8192, 8186}, 1},
      {"eight full reads", {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192}, 5},
      {"a largest frame among small ones", {5, 65535, 5}, 5},
  };
  for (bool backToBack : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (backToBack ? ", back to back" : ", apart"));
      std::size_t total = 0;
      for (std::size_t size : c.payloads) total += 3 + size;
      std::atomic<int> records = 0;
      std::promise<Bytes> arrived;
      TlsServer server({.credentials = pki().server({"localhost"})}, countRecordsAndRead(total, records, arrived));
      auto conn = dialServer(server, "127.0.0.1", "localhost");
      ASSERT_TRUE(conn) << conn.error().message;

      Bytes expected;
      std::vector<Bytes> apart;  // each frame in storage of its own
      // Sized for the total, header bytes included, so every append fits.
      relay::FrameBatch batch(total);
      for (std::size_t i = 0; i < c.payloads.size(); ++i) {
        // A frame header of 0 followed by the big-endian length, built here so the expected bytes
        // and the "apart" frames match exactly.
        Bytes frame{0, std::uint8_t(c.payloads[i] >> 8), std::uint8_t(c.payloads[i])};
        for (std::size_t j = 0; j < c.payloads[i]; ++j) frame.push_back(static_cast<std::uint8_t>(i + j * 7));
        expected.insert(expected.end(), frame.begin(), frame.end());
        // Only the payload is appended; the batch writes its own header, which must equal the one
        // built above.
        ASSERT_TRUE(batch.append(0, std::span(frame).subspan(3)));
        apart.push_back(std::move(frame));
      }
      // Back to back, the whole batch goes in one writeFrames. Apart, every frame but the last is
      // queued with writeMore and the last write sends them all.
      if (backToBack) {
        ASSERT_TRUE(relay::writeFrames(**conn, batch));
      } else {
        for (std::size_t i = 0; i + 1 < apart.size(); ++i) ASSERT_TRUE((*conn)->writeMore(apart[i]));
        ASSERT_TRUE((*conn)->write(apart.back()));
      }
      auto got = arrived.get_future();
      ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(got.get() == expected);
      EXPECT_EQ(records.load(), c.records);
    }
  }
}

// Held bytes are never sent on their own: a write that cannot go reports the failure, and nothing
// held leaks into what a later stream would see.
TEST(TlsStream, HeldBytesFailWithTheStream) {
  TlsServer server({.credentials = pki().server({"localhost"})},
                   [](ServerSession& session) { session.server.waitUntilStopping(); });
  auto conn = dialServer(server, "127.0.0.1", "localhost");
  ASSERT_TRUE(conn) << conn.error().message;
  const Bytes header{0, 0, 1};
  // writeMore only holds the bytes, and the relay never reads them.
  ASSERT_TRUE((*conn)->writeMore(header));
  (*conn)->close();
  // After close, holding more bytes fails as well.
  EXPECT_FALSE((*conn)->writeMore(header));
  auto sent = (*conn)->write(bytes("x"));
  ASSERT_FALSE(sent);
  // The write that would have sent the held header fails with the closed-connection message, so
  // the held bytes never go out.
  EXPECT_EQ(sent.error().message, "use of closed connection");
}

TEST(TlsStream, CloseFromAnotherThreadEndsABlockedReadAndWriteAtOnce) {
  // The relay neither reads nor writes, so the client's read waits and its writes fill the socket.
  TlsServer server({.credentials = pki().server({"localhost"})},
                   [](ServerSession& session) { session.server.waitUntilStopping(); });
  auto conn = dialServer(server, "127.0.0.1", "localhost");
  ASSERT_TRUE(conn) << conn.error().message;
  Stream& stream = **conn;

  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t buffer[64];
    return stream.read(buffer);
  });
  std::atomic<std::size_t> written{0};
  auto writer = std::async(std::launch::async, [&]() -> Result<> {
    // Chunks of 1 MiB keep writing until the relay's unread data fills the socket buffers and a
    // write blocks.
    Bytes chunk(1 << 20, 0x42);
    for (;;) {
      if (auto done = stream.write(chunk); !done) return done;
      written += chunk.size();
    }
  });
  // Wait until the writes stall: the socket buffers are full.
  std::size_t seen = 0;
  // Samples the count every 300 ms and stops once it has not grown, which means the writer is
  // blocked.
  do {
    seen = written;
    std::this_thread::sleep_for(300ms);
  } while (written != seen);

  auto closing = Clock::now();
  stream.close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  // Close must not wait to send close-notify behind a blocked write.
  EXPECT_LT(Clock::now() - closing, 2s);  // no close-notify wait while a write was blocked
  // Both the blocked read and the blocked write must end with errors.
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(writer.get());
  stream.close();  // a second close is harmless
}

TEST(TlsStream, CloseSendsCloseNotifyAndEndsABlockedRead) {
  std::promise<long> relayEnd;
  TlsServer server({.credentials = pki().server({"localhost"})}, [&](ServerSession& session) {
    std::uint8_t buffer[64];
    // The relay reads until its read returns zero or less, and keeps that value for the test.
    long got;
    while ((got = session.read(buffer)) > 0) {
    }
    relayEnd.set_value(got);
  });
  auto conn = dialServer(server, "127.0.0.1", "localhost");
  ASSERT_TRUE(conn) << conn.error().message;
  // Some data first, so the session's read loop is under way before the close.
  ASSERT_TRUE((*conn)->write(bytes("abc get_protocol")));

  auto reader = std::async(std::launch::async, [&] {
    std::uint8_t buffer[64];
    return (*conn)->read(buffer);
  });
  // Gives the reader time to block before the close.
  std::this_thread::sleep_for(100ms);
  (*conn)->close();
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto read = reader.get();
  ASSERT_FALSE(read);
  // A read ended by this side's close is an error, not the relay's end of stream.
  EXPECT_NE(read.error().kind, ErrorKind::endOfStream);
  auto end = relayEnd.get_future();
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  // A result of 0 from the relay's read means it saw close-notify, not a bare TCP drop.
  EXPECT_EQ(end.get(), 0) << "the relay saw the connection drop without close-notify";

  std::uint8_t buffer[4];
  // After close, both directions keep failing.
  EXPECT_FALSE((*conn)->read(buffer));
  EXPECT_FALSE((*conn)->write(bytes("x")));
}

// A relay connection that waits unused is watched for the relay's end without being read: the
// session tickets the relay sends after the handshake and any bytes before its end are no end, and
// those bytes, and then the end, are still there for the first read. A closing alert with TCP left
// open shows when the wait ends (here at its deadline), before the connection is used.
TEST(TlsStream, WaitForEndSeesTheRelaysEndAndLeavesWhatCameBeforeIt) {
  enum class Then { holdsOpen, alertHoldsOpen, closes, closesWithAlert, resets };
  struct Case {
    const char* name;
    std::string sent;  // after the handshake (and the tickets)
    Then then;
  };
  const Case cases[] = {
      {"tickets only, held open", "", Then::holdsOpen},
      {"bytes, held open", "early", Then::holdsOpen},
      {"closing alert, TCP held open", "", Then::alertHoldsOpen},
      {"TCP close", "", Then::closes},
      {"closing alert and TCP close", "", Then::closesWithAlert},
      {"bytes, then TCP close", "bye", Then::closes},
      {"reset", "", Then::resets},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server({.credentials = pki().server({"localhost"})}, [&](ServerSession& session) {
      if (!c.sent.empty()) session.write(bytes(c.sent));
      int fd = SSL_get_fd(session.ssl);
      switch (c.then) {
        // Sends close-notify and then holds TCP open until the server stops.
        case Then::alertHoldsOpen:
          SSL_shutdown(session.ssl);
          [[fallthrough]];
        case Then::holdsOpen:
          session.server.waitUntilStopping();
          break;
        // Sends close-notify and then closes TCP.
        case Then::closesWithAlert:
          SSL_shutdown(session.ssl);
          [[fallthrough]];
        case Then::closes:
          ::shutdown(fd, SHUT_RDWR);
          break;
        // SO_LINGER on with a zero timeout makes the close that follows send a reset instead of a
        // normal close.
        case Then::resets: {
          // The server closes the descriptor once this returns: with no lingering, a reset.
          linger now{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
          break;
        }
      }
    });
    auto conn = dialServer(server, "127.0.0.1", "localhost");
    ASSERT_TRUE(conn) << conn.error().message;
    // Every case except holdsOpen must report an end. The two that keep TCP open get only 500 ms:
    // holdsOpen must then report no end, and alertHoldsOpen must report one by that deadline.
    bool ends = c.then != Then::holdsOpen;
    bool tcpEnds = ends && c.then != Then::alertHoldsOpen;
    EXPECT_EQ((*conn)->waitForEnd(Clock::now() + (tcpEnds ? 10s : 500ms), {}), ends);
    // Bytes sent before the end are still there to read after the wait.
    if (!c.sent.empty()) {
      EXPECT_EQ(text(readExactly(**conn, c.sent.size())), c.sent);
    }
    if (ends) {
      std::uint8_t buffer[16];
      // The end must still be reported by the first read after the wait.
      EXPECT_FALSE((*conn)->read(buffer)) << "the relay's end was taken by the wait";
    }
  }
}

TEST(TlsStream, WaitForEndGivesWayToAStopOrAClose) {
  // The same server takes both connections and never speaks.
  TlsServer server({.credentials = pki().server({"localhost"})},
                   [](ServerSession& session) { session.server.waitUntilStopping(); });
  for (bool byClose : {false, true}) {
    SCOPED_TRACE(byClose ? "closed" : "stopped");
    auto conn = dialServer(server, "127.0.0.1", "localhost");
    ASSERT_TRUE(conn) << conn.error().message;
    std::stop_source stop;
    // With no deadline, only a stop request or a close can end this wait.
    auto waiting = std::async(std::launch::async, [&] { return (*conn)->waitForEnd(Clock::time_point::max(), stop.get_token()); });
    // With the relay silent, the wait must still be running after 200 ms.
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "the wait ended on its own";
    if (byClose) {
      (*conn)->close();
    } else {
      stop.request_stop();
    }
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    // The result is true only when the stream was closed; a stopped wait reports no end.
    EXPECT_EQ(waiting.get(), byClose) << "a closed stream has ended; a stopped wait has not seen an end";
    if (!byClose) {
      // The stream is as good as before the wait.
      ASSERT_TRUE((*conn)->write(bytes("still here")));
    }
  }
}

TEST(TlsStream, WriteDeadlineOnARelayThatNeverReads) {
  TlsServer server({.credentials = pki().server({"localhost"})},
                   [](ServerSession& session) { session.server.waitUntilStopping(); });
  auto conn = dialServer(server, "127.0.0.1", "localhost");
  ASSERT_TRUE(conn) << conn.error().message;
  Stream& stream = **conn;

  // 1 MiB chunks, so the socket buffers fill within a few writes.
  Bytes chunk(1 << 20, 0x42);
  auto started = Clock::now();
  stream.setWriteDeadline(started + 300ms);
  Result<> done;
  // Up to 256 writes, 256 MiB in all. The loop ends at the first failure.
  for (int i = 0; i < 256 && done; ++i) done = stream.write(chunk);
  ASSERT_FALSE(done) << "256 MiB went into a relay that reads nothing";
  EXPECT_EQ(done.error().kind, ErrorKind::timedOut);
  // The deadline's failure has kind timedOut and the message "i/o timeout".
  EXPECT_EQ(done.error().message, "i/o timeout");
  EXPECT_GE(Clock::now() - started, 300ms);

  // The stream is not written again, whatever the deadline says now.
  stream.clearDeadlines();
  // Once a write has timed out, later writes fail with the same kind even with the deadline
  // cleared.
  auto again = stream.write(bytes("x"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::timedOut);

  auto closing = Clock::now();
  stream.close();
  // Close must not wait to send close-notify behind a record that never went out.
  EXPECT_LT(Clock::now() - closing, 2s);  // no close-notify behind a stuck record
}

TEST(TlsStream, ClearedDeadlineLetsASlowReaderCatchUp) {
  std::promise<void> startReading;
  // Shared so that the server's handler can hold its own copy of the go signal.
  auto go = startReading.get_future().share();
  TlsServer server({.credentials = pki().server({"localhost"})}, [go](ServerSession& session) {
    go.wait();
    session.echo();
  });
  auto conn = dialServer(server, "127.0.0.1", "localhost");
  ASSERT_TRUE(conn) << conn.error().message;
  Stream& stream = **conn;
  // Setting a deadline and clearing it at once must leave no deadline in force.
  stream.setWriteDeadline(Clock::now() + 100ms);
  stream.clearDeadlines();

  // 16 MiB, too much for the buffers, so the write blocks until the relay starts reading 400 ms
  // later, past the cleared 100 ms deadline.
  Bytes data(16 << 20, 0x17);
  auto writer = std::async(std::launch::async, [&] { return stream.write(data); });
  std::this_thread::sleep_for(400ms);
  startReading.set_value();
  // This read drains the echo while the write is still running; without it the echo would fill the
  // buffers and the write would never finish.
  Bytes back = readExactly(stream, data.size());
  auto written = writer.get();
  EXPECT_TRUE(written) << written.error().message;
  EXPECT_TRUE(back == data);
}

// The relay says "data" after a pause, then echoes. A read under a deadline gets it, or gives up
// at the deadline and leaves the stream whole: the next read gets "data", and the echo still works.
TEST(TlsStream, ReadDeadline) {
  struct Case {
    const char* name;
    Clock::duration relaySpeaksAfter;
    Clock::duration readWaitsFirst;  // before the deadline is set
    Clock::duration deadline;        // from the read's start
    bool clearedBeforeTheRead;
    bool timesOut;
  };
  // In the last case the relay speaks at once and the client waits 300 ms, so the bytes are
  // already here when the deadline, 1 s in the past, is set; they must still be read.
  const Case cases[] = {
      {"the relay speaks before the deadline", 100ms, 0ms, 5s, false, false},
      {"the relay is silent past the deadline", 1500ms, 0ms, 200ms, false, true},
      {"a cleared deadline waits for the relay", 600ms, 0ms, 100ms, true, false},
      {"bytes that have arrived are read past the deadline", 0ms, 300ms, -1s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server({.credentials = pki().server({"localhost"})}, [&](ServerSession& session) {
      std::this_thread::sleep_for(c.relaySpeaksAfter);
      session.write(bytes("data"));
      session.echo();
    });
    auto conn = dialServer(server, "127.0.0.1", "localhost");
    ASSERT_TRUE(conn) << conn.error().message;
    Stream& stream = **conn;
    std::this_thread::sleep_for(c.readWaitsFirst);

    std::uint8_t buffer[16];
    // The helper is given the deadline, whether to clear it before the read, and whether a timeout
    // is expected first. In every case it must end up reading "data".
    auto got = test::readUnderDeadline(stream, buffer, c.deadline, c.clearedBeforeTheRead, c.timesOut);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(text(Bytes(buffer, buffer + *got)), "data");

    // Both ways still work once no deadline is left.
    stream.clearDeadlines();
    // After the deadline work, a round trip through the echo must still succeed.
    ASSERT_TRUE(stream.write(bytes("ping")));
    EXPECT_EQ(text(readExactly(stream, 4)), "ping");
  }
}

}  // namespace
}  // namespace hv::platform
