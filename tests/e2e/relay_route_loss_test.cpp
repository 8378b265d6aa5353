// The relay's route goes away under a running tunnel, as when a NAT forgets the connection or a
// laptop changes networks: packets between the program and the relay are dropped on a real link,
// and TCP retransmits the client's data into silence. The program gives that data the relay
// connection's limit for unacknowledged data (45 s), then resets the client's connection, as for
// any relay connection that broke off; the client, reconnecting once the route is back, is carried
// by the same link within its grace.

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "e2e/tunnel_link.hpp"
#include "support/relay_route.hpp"

namespace hv::test {
namespace {

// The relay connection's limit for unacknowledged data, and how late the reset may come after it:
// retransmissions are timed in whole back-off steps, and the tunnel then ends in its own time.
constexpr auto unacknowledgedLimit = 45s;
constexpr auto resetMargin = 10s;
// A connection after the route's return: at worst a dial begun during the outage runs out its
// 3 s attempt before a fresh one connects.
constexpr auto reconnectBound = 6s;

// How a read of `socket` to its end ended, or nothing when it had not ended by `limit`.
std::optional<boost::system::error_code> readToEnd(tcp::socket& socket, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd wait{socket.native_handle(), POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(buffer), ec);
    if (ec) return ec;
  }
}

TEST(RelayRouteLoss, DataInFlightEndsInAResetWithinTheLimitAndTheLinkCarriesTheReconnection) {
  RelayRoute route;
  ASSERT_TRUE(route.made());
  auto inside = route.enterProgramSide();
  ASSERT_TRUE(inside.entered());
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"abc=telnet,target=echo"}, .launcher = route.relaySide()}, "abc"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  ASSERT_EQ(roundTrip(client, "before the outage"), "before the outage") << link.log();

  ASSERT_TRUE(route.blackHole(true));
  auto lost = Clock::now();
  asio::write(client, asio::buffer(std::string(64 * 1024, 'x')));
  auto ended = readToEnd(client, unacknowledgedLimit + resetMargin);
  auto took = Clock::now() - lost;
  ASSERT_TRUE(route.blackHole(false));
  ASSERT_TRUE(ended) << "no end after " << (unacknowledgedLimit + resetMargin).count() << " s\n" << link.log();
  EXPECT_EQ(*ended, asio::error::connection_reset) << ended->message();
  EXPECT_LT(took, unacknowledgedLimit + resetMargin);
  RecordProperty("reset_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_NE(link.log().find("the relay connection broke off, so the client's is reset: connection timed out"),
            std::string::npos)
      << link.log();

  auto back = Clock::now();
  tcp::socket again(io);
  ASSERT_TRUE(link.connectClient(again));
  EXPECT_EQ(roundTrip(again, "after the outage"), "after the outage") << link.log();
  auto carried = Clock::now() - back;
  EXPECT_LT(carried, reconnectBound);
  RecordProperty("carried_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(carried).count()));
  again.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

}  // namespace
}  // namespace hv::test
