// Bulk data through the built program's TCP tunnel and the relay stand-in: whole and unchanged in
// each direction, up to the last byte before either side closes.

#include <atomic>
#include <future>
#include <cstdio>
#include <thread>

#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "e2e/tunnel_link.hpp"

namespace hv::test {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t bulk = 256 * MiB;

void reportThroughput(const char* direction, const Transfer& transfer) {
  std::printf("[ THROUGHPUT ] %s: %llu MiB in %.2f s = %.1f MiB/s\n", direction,
              static_cast<unsigned long long>(transfer.bytes / MiB), transfer.seconds, transfer.mibPerSecond());
  testing::Test::RecordProperty(std::string(direction) + "_MiB_per_s", std::to_string(transfer.mibPerSecond()));
}

TEST(TcpTunnelTransfer, RelayToClientArrivesWholeAndTheRelaysEndExitsWith0) {
  Transfer served;
  OneShotService service([&](tcp::socket& target) {
    served = sendPattern(target, bulk, 1);
    target.shutdown(tcp::socket::shutdown_send);
    receiveAll(target);  // until the relay lets go of the service
  });
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"down=telnet,target=" + service.target()}}, "down"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  Transfer got = receiveAll(client);
  client.close();

  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  service.join();
  EXPECT_EQ(served.bytes, bulk);
  EXPECT_EQ(got.bytes, bulk);
  EXPECT_EQ(got.sha256, served.sha256);
  EXPECT_EQ(got.endedWith, asio::error::eof);
  reportThroughput("relay_to_client", got);
}

TEST(TcpTunnelTransfer, ClientToRelayArrivesWholeAndTheClientsCloseExitsWith0) {
  Transfer got;
  OneShotService service([&](tcp::socket& target) { got = receiveAll(target); });
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"up=telnet,target=" + service.target()}}, "up"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  Transfer sent = sendPattern(client, bulk, 2);
  client.close();  // right behind the last byte

  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  service.join();
  EXPECT_EQ(sent.bytes, bulk);
  EXPECT_EQ(got.bytes, bulk);
  EXPECT_EQ(got.sha256, sent.sha256);
  EXPECT_EQ(got.endedWith, asio::error::eof);
  EXPECT_TRUE(link.relay().waitFor("primary tunnel-end to-target=" + std::to_string(bulk)));
  reportThroughput("client_to_relay", got);
}

// The relay sends its last bytes and ends the tunnel while the client's own bytes still wait,
// unread, at the program (the service behind the relay reads nothing): the client must still get
// every byte and a clean end, not a reset that throws away what was queued for it.
TEST(TcpTunnelTransfer, RelaysLastBytesReachAClientWhoseBytesAreStillUnread) {
  constexpr std::uint64_t last = 512 * 1024;
  Transfer served;
  std::promise<void> finished;
  OneShotService service([&, done = finished.get_future().share()](tcp::socket& target) {
    served = sendPattern(target, last, 3);
    target.shutdown(tcp::socket::shutdown_send);
    done.wait();
  });
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"end=telnet,target=" + service.target()}}, "end"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  std::thread talker([&] {
    std::vector<std::uint8_t> chatter(16 * MiB, 'c');
    boost::system::error_code ec;
    asio::write(client, asio::buffer(chatter), ec);
  });
  // Reading late leaves the relay's last bytes queued toward the client when the relay ends.
  std::this_thread::sleep_for(500ms);
  Transfer got = receiveAll(client);
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_both, ignored);
  talker.join();
  client.close();
  finished.set_value();

  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  service.join();
  EXPECT_EQ(got.bytes, last);
  EXPECT_EQ(got.sha256, served.sha256);
  EXPECT_EQ(got.endedWith, asio::error::eof) << got.endedWith.message();
}

// The client sends its last bytes and half-closes while the relay is still sending to it: the
// relay must still get every byte, not a reset that throws away what was queued for it.
TEST(TcpTunnelTransfer, ClientsLastBytesReachARelayThatIsStillSending) {
  constexpr std::uint64_t last = 4 * MiB;
  Transfer got;
  OneShotService service([&](tcp::socket& target) {
    std::atomic<bool> done{false};
    std::thread streamer([&] {
      std::vector<std::uint8_t> piece(65536, 's');
      boost::system::error_code ec;
      while (!done && !ec) asio::write(target, asio::buffer(piece), ec);
    });
    got = receiveAll(target);
    done = true;
    boost::system::error_code ignored;
    target.shutdown(tcp::socket::shutdown_both, ignored);
    streamer.join();
  });
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"half=telnet,target=" + service.target()}}, "half"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  std::thread reader([&] { receiveAll(client); });
  Transfer sent = sendPattern(client, last, 4);
  client.shutdown(tcp::socket::shutdown_send);

  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  reader.join();
  service.join();
  EXPECT_EQ(got.bytes, last);
  EXPECT_EQ(got.sha256, sent.sha256);
}

}  // namespace
}  // namespace hv::test
