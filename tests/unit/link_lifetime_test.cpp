// How long a TCP link lives: the grace of each kind of client, reconnections inside it and the end
// after it, on the test's clock.

#include "tunnel/link_lifetime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace hv::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = LinkLifetime::Clock;

TEST(LinkGrace, FitsEachKindOfClient) {
  struct Case {
    const char* protocol;
    std::chrono::milliseconds grace;
  };
  const Case cases[] = {
      {"ssh", 3s}, {"sftp", 3s}, {"telnet", 3s}, {"rdp", 60s}, {"http", 15min}, {"https", 15min},
  };
  for (const auto& c : cases) EXPECT_EQ(linkGrace(c.protocol), c.grace) << c.protocol;
}

TEST(LinkLifetime, IsNotDoneWhileAConnectionIsOpen) {
  LinkLifetime link(3s);
  link.connectionOpened();
  link.connectionOpened();
  auto t0 = Clock::now();
  link.connectionClosed(true, t0);
  EXPECT_FALSE(link.doneAt()) << "one of two connections is still open";
  link.connectionClosed(true, t0 + 10min);
  EXPECT_EQ(link.doneAt(), t0 + 10min + 3s);
}

// A connection inside the grace starts the wait anew once it has closed; the link ends one grace
// after the last close, for every kind of client.
TEST(LinkLifetime, AReconnectionInsideTheGraceKeepsTheLinkAndTheEndFollowsTheLastClose) {
  for (const char* protocol : {"ssh", "rdp", "https"}) {
    SCOPED_TRACE(protocol);
    auto grace = linkGrace(protocol);
    LinkLifetime link(grace);
    auto t0 = Clock::now();
    link.connectionOpened();
    link.connectionClosed(true, t0);
    ASSERT_EQ(link.doneAt(), t0 + grace);

    // The client comes back just before the grace runs out.
    auto back = t0 + grace - 1ms;
    link.connectionOpened();
    EXPECT_FALSE(link.doneAt());
    link.connectionClosed(true, back + 1s);
    EXPECT_EQ(link.doneAt(), back + 1s + grace);
    EXPECT_EQ(link.status(), 0);
  }
}

TEST(LinkLifetime, StatusIsOneOnlyWhenNoConnectionWasCarried) {
  LinkLifetime link(1s);
  link.connectionOpened();
  link.connectionClosed(false);
  EXPECT_EQ(link.status(), 1);
  link.connectionOpened();
  link.connectionClosed(true);
  link.connectionOpened();
  link.connectionClosed(false);
  EXPECT_EQ(link.status(), 0);
}

TEST(LinkLifetime, WaitReturnsOneGraceAfterTheLastCloseNotTheFirst) {
  LinkLifetime link(1s);
  link.connectionOpened();
  auto started = Clock::now();
  std::thread client([&] {
    link.connectionClosed(true);
    std::this_thread::sleep_for(200ms);
    link.connectionOpened();
    std::this_thread::sleep_for(100ms);
    link.connectionClosed(true);
  });
  EXPECT_EQ(link.waitUntilDone(), 0);
  client.join();
  EXPECT_GE(Clock::now() - started, 200ms + 100ms + 1s);
}

}  // namespace
}  // namespace hv::tunnel
