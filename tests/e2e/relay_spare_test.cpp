// The relay connection dialed ahead of the client, against the relay stand-in: a refused link
// never sends a tunnel handshake on it, a relay that closes idle connections costs the client
// nothing, and a relay in trouble is not asked much more often because of it.

#include <chrono>
#include <cstddef>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/read.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/handler_run.hpp"
#include "support/relay_standin.hpp"
#include "e2e/tunnel_link.hpp"

namespace hv::test {
namespace {

TEST(SpareRelay, ARefusedLinkClosesItsSpareWithoutATunnelHandshake) {
  RelayStandin relay({.tokens = {"f=ftp", "g=gopher", "n=nfs"}});
  ASSERT_TRUE(relay.start());
  for (std::string token : {"f", "g", "n"}) {
    HandlerRun run = runHandler({"hv://" + token}, relay.handlerEnvironment());
    expectNormalEnd(run);
    EXPECT_EQ(run.boxes.size(), 1u);
  }
  // Each link made the query's connection and the spare: both closed with TLS's closing alert,
  // and no tunnel was ever asked for.
  EXPECT_EQ(relay.settledCount("primary tls-ok"), 6u);
  EXPECT_EQ(relay.settledCount("primary close-notify"), 6u);
  EXPECT_EQ(relay.settledCount("primary tunnel "), 0u);
  EXPECT_EQ(relay.settledCount("primary after-answer"), 0u);
}

// The relay closes connections on which nothing came for a while. Whether it does so at once
// (the link stops keeping spares) or after a while (each closed spare is dialed again), the
// client's connection is carried.
TEST(SpareRelay, ASpareTheRelayClosesWhileIdleDoesNotCostTheClientItsConnection) {
  struct Case {
    int idleCloseMs;
    std::chrono::milliseconds clientAfter;
  };
  for (auto c : {Case{300, 1000ms}, Case{1500, 2500ms}}) {
    SCOPED_TRACE("idle close after " + std::to_string(c.idleCloseMs) + " ms");
    TunnelLink link;
    ASSERT_TRUE(link.start({.tokens = {"one=telnet,target=echo"},
                            .faults = {"primary:idle-close-ms=" + std::to_string(c.idleCloseMs)}},
                           "one"));
    auto port = link.openedPort();
    ASSERT_TRUE(port);
    ASSERT_TRUE(link.relay().waitFor("primary idle-close"));
    std::this_thread::sleep_until(Clock::now() + c.clientAfter - std::chrono::milliseconds(c.idleCloseMs));
    asio::io_context io;
    tcp::socket client(io);
    client.connect(loopback(*port));
    EXPECT_EQ(roundTrip(client, "first"), "first");
    tcp::socket later(io);
    later.connect(loopback(*port));
    EXPECT_EQ(roundTrip(later, "later"), "later");
    client.close();
    later.close();
    EXPECT_EQ(link.exitStatus(), 0) << link.log();
    EXPECT_EQ(link.relay().settledCount("primary tunnel "), 2u);
    EXPECT_THAT(link.log(), testing::HasSubstr("the relay closed the spare connection after"));
  }
}

// Each click dials the query's connection and, alongside it, the spare. Against endpoints that
// fail, the query makes its attempts and the spare adds at most one a click. Bound, per click: the
// query's attempts on each endpoint plus one, and no more than one beyond the query's in all.
// Both endpoints hanging up gave 4 + 4 attempts a click, a primary with a bad certificate 4.
TEST(SpareRelay, AgainstFailingEndpointsTheSpareAddsAtMostOneAttemptPerClick) {
  struct Case {
    const char* what;
    StandinConfig config;
    std::string box;
    std::size_t queryOnPrimary, queryOnFallback;  // the query's attempts a click
  };
  const Case cases[] = {
      {"both endpoints hang up", {.tokens = {"abc=ftp"}, .faults = {"primary:hang-up", "fallback:hang-up"}},
       errorBox("Error getting protocol for token", "unable to connect (no proxy set)"), 2, 2},
      {"the primary has a certificate for another host",
       {.tokens = {"abc=ftp"}, .certs = {{"primary", ServerCert::wrongHost}}},
       errorBox("Protocol Not Supported", "FTP is not supported through this tunnel. Use SFTP instead."), 2, 1},
  };
  constexpr std::size_t clicks = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayStandin relay(c.config);
    ASSERT_TRUE(relay.start());
    for (std::size_t i = 0; i < clicks; ++i) {
      HandlerRun run = runHandler({"hv://abc"}, relay.handlerEnvironment());
      expectNormalEnd(run);
      EXPECT_THAT(run.boxes, testing::ElementsAre(c.box));
    }
    auto primary = relay.settledCount("primary accept");
    auto fallback = relay.settledCount("fallback accept");
    EXPECT_GE(primary, clicks * c.queryOnPrimary);
    EXPECT_LE(primary, clicks * (c.queryOnPrimary + 1));
    EXPECT_GE(fallback, clicks * c.queryOnFallback);
    EXPECT_LE(fallback, clicks * (c.queryOnFallback + 1));
    EXPECT_LE(primary + fallback, clicks * (c.queryOnPrimary + c.queryOnFallback + 1));
  }
}

// A relay that closes idle connections after 1.5 s while the link waits for its client: each
// closed spare was dialed again, some 7 TLS sessions and 6 log lines in 9 s (80 and 79 in two
// minutes). Bound over the 9 s: the query's session and two spares', and two lines about spares,
// one for each spare closed; the client that comes at last is carried on a connection dialed for it.
TEST(SpareRelay, ARelayThatClosesIdleConnectionsSoonGetsTwoSparesWhileTheLinkWaits) {
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"one=telnet,target=echo"}, .faults = {"primary:idle-close-ms=1500"}}, "one"));
  auto port = link.openedPort();
  ASSERT_TRUE(port);
  std::this_thread::sleep_for(9s);
  EXPECT_EQ(link.relay().settledCount("primary tls-ok"), 3u);
  EXPECT_EQ(link.relay().settledCount("primary idle-close"), 2u);
  std::istringstream lines(link.log());
  std::size_t spareLines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" spare_relay.cpp:") != std::string::npos) ++spareLines;
  }
  EXPECT_EQ(spareLines, 2u) << link.log();
  EXPECT_THAT(link.log(), testing::HasSubstr("dialing tunnels on demand"));

  asio::io_context io;
  tcp::socket client(io);
  client.connect(loopback(*port));
  EXPECT_EQ(roundTrip(client, "late"), "late");
  client.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  EXPECT_EQ(link.relay().settledCount("primary tunnel "), 1u);
}

}  // namespace
}  // namespace hv::test
