// Relays that misbehave in ways the other relay tests leave out: servers limited to old versions,
// 3DES or RSA key exchange, a name that does not resolve, and an answer that stops in the middle of
// a frame over real TLS.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "certs/test_ca.hpp"
#include "certs/tls_server.hpp"
#include "relay/attempt.hpp"
#include "relay/dial_table.hpp"
#include "relay/query.hpp"
#include "support/trusted_ca.hpp"

namespace hv::relay {
namespace {

using namespace std::chrono_literals;
using platform::Clock;


HostPort addressOf(const testca::TlsServer& server) { return {"localhost", std::to_string(server.port())}; }

// Old protocol versions are refused even with a strong suite.
TEST(RelayTls, ServersOfferingOnlyOldVersionsAreRefused) {
  auto ecdsa = test::trustedTestCA().issue({.dnsNames = {"localhost"}});
  struct Case {
    const char* name;
    int version;
  };
  for (const Case& c : {Case{"TLS 1.1", TLS1_1_VERSION}, Case{"TLS 1.0", TLS1_VERSION}}) {
    SCOPED_TRACE(c.name);
    bool served = false;
    testca::TlsServer server({.credentials = ecdsa, .minVersion = c.version, .maxVersion = c.version,
                              .cipherList = "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0"},
                             [&](testca::ServerSession&) { served = true; });
    auto conn = attemptConnection(addressOf(server));
    ASSERT_FALSE(conn) << "the handshake succeeded";
    EXPECT_TRUE(conn.error().message.starts_with("tls: ")) << conn.error().message;
    EXPECT_NE(conn.error().kind, ErrorKind::timedOut) << "refused at once, not left to time out";
    EXPECT_FALSE(served);
  }
}

// This system's OpenSSL cannot even offer 3DES, so a server offering only 3DES or only RSA key
// exchange is played on the wire: it reads the client's hello, notes the suites offered, and ends
// with a handshake failure. A server limited to those suites could only pick from that list.
struct OfferedSuites {
  std::vector<std::uint16_t> suites;
  bool complete = false;
};

OfferedSuites readClientHello(int fd) {
  std::vector<std::uint8_t> bytes;
  OfferedSuites offered;
  auto need = [&](std::size_t count) {
    while (bytes.size() < count) {
      std::uint8_t chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return true;
  };
  // Record header (5), handshake header (4), version (2), random (32), session id (1 + n).
  if (!need(44) || bytes[0] != 0x16 || bytes[5] != 0x01) return offered;
  std::size_t at = 43;
  if (!need(at + 1 + bytes[at] + 2)) return offered;
  at += 1 + bytes[at];
  std::size_t length = std::size_t(bytes[at]) << 8 | bytes[at + 1];
  at += 2;
  if (!need(at + length)) return offered;
  for (std::size_t i = 0; i + 1 < length; i += 2)
    offered.suites.push_back(static_cast<std::uint16_t>(bytes[at + i] << 8 | bytes[at + i + 1]));
  offered.complete = true;
  return offered;
}

TEST(RelayTls, ClientOffersNeitherTripleDesNorRsaKeyExchange) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);

  OfferedSuites offered;
  std::thread server([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    offered = readClientHello(fd);
    const std::uint8_t handshakeFailure[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};
    (void)::send(fd, handshakeFailure, sizeof handshakeFailure, MSG_NOSIGNAL);
    ::close(fd);
  });
  auto conn = attemptConnection({"localhost", std::to_string(ntohs(address.sin_port))});
  server.join();
  ::close(listener);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message.starts_with("tls: ")) << conn.error().message;

  ASSERT_TRUE(offered.complete);
  EXPECT_FALSE(offered.suites.empty());
  // Every 3DES suite and every suite with plain RSA key exchange (TLS_RSA_WITH_*, RSA-PSK).
  const std::set<std::uint16_t> tripleDes = {0x000A, 0x000D, 0x0010, 0x0013, 0x0016, 0x001B, 0x008B, 0x008F,
                                             0x0093, 0xC003, 0xC008, 0xC00D, 0xC012, 0xC017, 0xC01A, 0xC01B,
                                             0xC01C, 0xC034};
  const std::set<std::uint16_t> rsaKeyExchange = {
      0x0001, 0x0002, 0x0004, 0x0005, 0x0007, 0x0009, 0x000A, 0x002F, 0x0035, 0x003B, 0x003C, 0x003D,
      0x0041, 0x0084, 0x0096, 0x009C, 0x009D, 0x00BA, 0x00C0, 0xC09C, 0xC09D, 0xC0A0, 0xC0A1, 0xC03C,
      0xC03D, 0xC050, 0xC051, 0xC07A, 0xC07B, 0x0092, 0x0093, 0x0094, 0x0095, 0x00AC, 0x00AD, 0x00B6,
      0x00B7, 0x00B8, 0x00B9, 0xC068, 0xC069, 0xC06E, 0xC06F, 0xC098, 0xC099, 0xCCAE};
  for (std::uint16_t suite : offered.suites) {
    EXPECT_FALSE(tripleDes.contains(suite)) << "3DES suite offered: " << std::hex << suite;
    EXPECT_FALSE(rsaKeyExchange.contains(suite)) << "RSA key exchange offered: " << std::hex << suite;
  }
}

// Names under .invalid never resolve: the attempt fails within its limit, and dial turns two such
// endpoints into "unable to connect (no proxy set)" after two attempts each, holding neither off afterwards.
TEST(RelayDial, NameThatDoesNotResolveFailsTheAttemptWithinItsLimit) {
  auto started = Clock::now();
  auto conn = attemptConnection({"relay.hv-test.invalid", "5003"});
  auto took = Clock::now() - started;
  ASSERT_FALSE(conn);
  EXPECT_FALSE(conn.error().message.empty());
  EXPECT_LT(took, attemptLimit + 500ms);

  EndpointTable table;
  table.endpoints = {relayEndpoint{"relay.hv-test.invalid", "5003", 0},
                     relayEndpoint{"relay-fallback.hv-test.invalid", "443", 0}};
  std::vector<std::string> attempted;
  AttemptFunction attempt = [&](const relayEndpoint& endpoint) {
    attempted.push_back(joinHostPort(endpoint.host, endpoint.port));
    return attemptConnection({endpoint.host, endpoint.port});
  };
  started = Clock::now();
  auto dialled = dialWith(table, attempt, [] { return std::int64_t{1'800'000'000}; });
  took = Clock::now() - started;
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().message, "unable to connect (no proxy set)");
  EXPECT_EQ(attempted, (std::vector<std::string>{"relay.hv-test.invalid:5003", "relay.hv-test.invalid:5003",
                                                 "relay-fallback.hv-test.invalid:443",
                                                 "relay-fallback.hv-test.invalid:443"}));
  EXPECT_EQ(table.endpoints[0].retryAfter, 0);
  EXPECT_EQ(table.endpoints[1].retryAfter, 0);
  EXPECT_LT(took, 4 * attemptLimit + 1s);
}

// Over a real TLS connection: the relay's answer stops after some of its bytes and the relay
// closes properly, or just drops the connection. The query fails with the end it met.
TEST(RelayQuery, AnswerCutShortOverTls) {
  auto credentials = test::trustedTestCA().issue({.dnsNames = {"localhost"}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;  // what the relay answers before it ends
    bool closeNotify;
    const char* error;
  };
  const Case cases[] = {
      {"nothing, close-notify", {}, true, "EOF"},
      {"two header bytes, close-notify", {0, 0}, true, "unexpected EOF"},
      {"header and part of the payload, close-notify", {0, 0, 3, 's'}, true, "unexpected EOF"},
      {"header and part of the payload, connection dropped", {0, 0, 3, 's'}, false, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testca::TlsServer server({.credentials = credentials}, [&](testca::ServerSession& session) {
      // The whole query first: unread bytes would turn the end into a reset.
      std::uint8_t query[64];
      for (long have = 0; have < 19;) {
        long n = session.read(std::span(query).subspan(static_cast<std::size_t>(have)));
        if (n <= 0) return;
        have += n;
      }
      if (!c.sent.empty()) session.write(c.sent);
      if (c.closeNotify) SSL_shutdown(session.ssl);
      ::shutdown(SSL_get_fd(session.ssl), SHUT_RDWR);
    });
    auto conn = attemptConnection(addressOf(server));
    ASSERT_TRUE(conn) << conn.error().message;
    auto started = Clock::now();
    auto answer = runProtocolQuery(**conn, "abc", 10s);
    ASSERT_FALSE(answer) << *answer;
    EXPECT_EQ(answer.error().message, c.error);
    EXPECT_LT(Clock::now() - started, 5s) << "the end was not noticed at once";
  }
}

}  // namespace
}  // namespace hv::relay
