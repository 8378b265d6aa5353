// A gigabyte each way at once through the built program's TCP tunnel and through its WebSocket
// bridge, against the relay stand-in: every byte arrives, in order, in both directions.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "load/load_support.hpp"

namespace hv::test {
namespace {

constexpr std::uint64_t total = GiB;

TEST(TunnelLoad, GigabyteEachWayThroughTheTcpTunnel) {
  BothWaysService behind;
  OneShotService service([&](tcp::socket& target) { behind.serve(target, total, 21); });
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"bulk=telnet,target=" + service.target()}}, "bulk"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  auto sending = std::async(std::launch::async, [&] { return sendPattern(client, total, 22); });
  Transfer got = receiveAll(client);
  Transfer sent = sending.get();
  client.close();

  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  service.join();
  EXPECT_EQ(sent.bytes, total);
  EXPECT_EQ(behind.got.bytes, total);
  EXPECT_EQ(behind.got.sha256, sent.sha256) << "client to service";
  EXPECT_EQ(behind.sent.bytes, total);
  EXPECT_EQ(got.bytes, total);
  EXPECT_EQ(got.sha256, behind.sent.sha256) << "service to client";
  reportTransfer("tcp tunnel, client to service", behind.got);
  reportTransfer("tcp tunnel, service to client", got);
}

TEST(BridgeLoad, GigabyteEachWayThroughTheWebSocketBridge) {
  BothWaysService behind;
  OneShotService service([&](tcp::socket& target) { behind.serve(target, total, 31); });
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"page=vnc,target=" + service.target()}}, "page"));
  auto port = link.openedPort();
  ASSERT_TRUE(port);

  PageSocket page;
  ASSERT_TRUE(page.open(*port));
  // Messages as large as one relay frame can carry: the page's own are at most 10 KiB, which only
  // makes more of them.
  auto sending = std::async(std::launch::async, [&] { return page.sendPattern(total, 32, 65535); });
  int nonBinary = 0;
  Transfer got = page.receiveAll(nonBinary);
  Transfer sent = sending.get();

  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  service.join();
  EXPECT_EQ(nonBinary, 0);
  EXPECT_EQ(sent.bytes, total);
  EXPECT_EQ(behind.got.bytes, total);
  EXPECT_EQ(behind.got.sha256, sent.sha256) << "page to service";
  EXPECT_EQ(behind.sent.bytes, total);
  EXPECT_EQ(got.bytes, total);
  EXPECT_EQ(got.sha256, behind.sent.sha256) << "service to page";
  reportTransfer("bridge, page to service", behind.got);
  reportTransfer("bridge, service to page", got);
}

}  // namespace
}  // namespace hv::test
