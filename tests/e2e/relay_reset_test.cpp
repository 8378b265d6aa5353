// The relay resets the tunnel's connection in the middle of the data: the program ends at once
// with status 0, and the client sees its connection end after no more than the bytes the relay
// sent before the reset.

#include <gtest/gtest.h>

#include "e2e/tunnel_link.hpp"

namespace hv::test {
namespace {

TEST(RelayReset, MidTunnelResetEndsTheProgramAndTheClientsConnection) {
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"abc=telnet,target=echo"}, .faults = {"primary:reset-after=40"}}, "abc"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  std::string sent(100, 'x');
  asio::write(client, asio::buffer(sent));
  Transfer got = receiveAll(client);

  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  EXPECT_LE(got.bytes, 40u);
  EXPECT_TRUE(got.endedWith == asio::error::eof || got.endedWith == asio::error::connection_reset)
      << got.endedWith.message();
  EXPECT_TRUE(link.relay().waitFor("primary reset"));
}

}  // namespace
}  // namespace hv::test
