// The relay connection dialed ahead of the client, against the relay stand-in: a refused link
// never sends a tunnel handshake on it, and a relay that closes idle connections costs the client
// nothing.

#include <chrono>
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

}  // namespace
}  // namespace hv::test
