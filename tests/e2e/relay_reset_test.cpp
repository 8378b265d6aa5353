// How the relay's end of a tunnel reaches the client. A relay connection that breaks in the middle
// of the data (a TCP reset) reaches the client as a reset behind the bytes that did arrive, so a
// client that reads to the end of the stream never takes a cut transfer for a whole one. A relay
// that ends the tunnel between frames ends the client's stream in order.

#include <gtest/gtest.h>

#include "e2e/tunnel_link.hpp"

namespace hv::test {
namespace {

TEST(RelayReset, MidTunnelResetReachesTheClientAsAResetBehindTheBytesThatArrived) {
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"abc=telnet,target=echo"}, .faults = {"primary:reset-after=40"}}, "abc"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  std::string sent(100, 'x');
  asio::write(client, asio::buffer(sent));
  Transfer got = receiveAll(client);

  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  EXPECT_EQ(got.bytes, 40u);
  EXPECT_EQ(got.endedWith, asio::error::connection_reset) << got.endedWith.message();
  EXPECT_TRUE(link.relay().waitFor("primary reset"));
}

// A large transfer cut after 5 bytes: the bytes still arrive before the reset.
TEST(RelayReset, ResetEarlyInALargeTransferStillDeliversWhatCame) {
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"abc=telnet,target=echo"}, .faults = {"primary:reset-after=5"}}, "abc"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  std::thread sender([&] { sendPattern(client, 200000, 7); });
  Transfer got = receiveAll(client);
  sender.join();
  EXPECT_EQ(got.bytes, 5u);
  EXPECT_EQ(got.endedWith, asio::error::connection_reset) << got.endedWith.message();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

// The service behind the relay sends its answer and closes: the relay ends the tunnel between
// frames, and the client reads every byte and then an orderly end.
TEST(RelayReset, CleanRelayEndIsAnOrderlyEnd) {
  const std::string answer(200000, 'a');
  OneShotService service([&](tcp::socket& socket) {
    asio::write(socket, asio::buffer(answer));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Drains what the client sends until it closes, so the close is a FIN and not a reset.
    std::array<char, 4096> scrap;
    while (!ignored) socket.read_some(asio::buffer(scrap), ignored);
  });
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"abc=telnet,target=" + service.target()}}, "abc"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  Transfer got = receiveAll(client);
  EXPECT_EQ(got.bytes, answer.size());
  EXPECT_EQ(got.endedWith, asio::error::eof) << got.endedWith.message();
  client.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

}  // namespace
}  // namespace hv::test
