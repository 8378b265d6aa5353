// The relay connection dialed ahead of the client: dialed during the link's query, used by the
// first connection, closed unused when the link is refused, replaced when it fails, and never
// kept past its time. Over in-memory relay connections, whose relay ends the tests keep.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <future>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "link/dispatch.hpp"
#include "relay/frame.hpp"
#include "relay/query.hpp"
#include "support/memory_stream.hpp"
#include "tunnel/spare_relay.hpp"
#include "tunnel/tcp_tunnel.hpp"

namespace hv::tunnel {
namespace {

using test::Bytes;
using test::MemoryStream;
using namespace std::chrono_literals;

// Every relay connection dialed, seen from the relay's end.
class FakeRelay {
 public:
  // The next dials' connections fail their writes.
  void failWritesOfNext(int n) {
    std::lock_guard lock(mutex_);
    failingWrites_ = n;
  }

  // The next dials ahead fail without connecting.
  void failDialsAhead(int n) {
    std::lock_guard lock(mutex_);
    failingAhead_ = n;
  }

  // For the connections a client waits for.
  RelayDial dial() { return dialing(false); }
  // For the spares.
  RelayDial dialAhead() { return dialing(true); }

  RelayDial dialing(bool ahead) {
    return [this, ahead]() -> Result<std::unique_ptr<relay::Connection>> {
      auto [ours, theirs] = test::memoryPipe();
      std::lock_guard lock(mutex_);
      if (ahead && failingAhead_ > 0) {
        --failingAhead_;
        ++failedAhead_;
        changed_.notify_all();
        return fail("unable to connect");
      }
      if (failingWrites_ > 0) {
        --failingWrites_;
        ours->failWritesWith(Error{"connection reset by peer"});
      }
      relayEnds_.push_back(std::move(theirs));
      programEnds_.push_back(ours.get());
      ahead_.push_back(ahead);
      changed_.notify_all();
      return std::unique_ptr<relay::Connection>(std::move(ours));
    };
  }

  int dials() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(relayEnds_.size());
  }

  bool waitForDials(int n, std::chrono::milliseconds limit = 2s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return static_cast<int>(relayEnds_.size()) >= n; });
  }

  bool waitForFailedDialsAhead(int n, std::chrono::milliseconds limit = 2s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return failedAhead_ >= n; });
  }

  // Whether the `i`th connection was dialed ahead, for a spare.
  bool dialedAhead(int i) const {
    std::lock_guard lock(mutex_);
    return ahead_.at(i);
  }

  // The relay end of the `i`th dial.
  MemoryStream& end(int i) {
    std::lock_guard lock(mutex_);
    return *relayEnds_.at(i);
  }

  // Whether the program's end of the `i`th connection, which it must still hold, is watched for
  // the relay's end by the spare's thread within `limit`.
  bool waitForWatch(int i, std::chrono::milliseconds limit = 2s) {
    for (auto until = std::chrono::steady_clock::now() + limit; watchers(i) == 0;) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  int watchers(int i) {
    std::lock_guard lock(mutex_);
    return programEnds_.at(i)->endWatchers();
  }

  // What the program sent on the `i`th connection before closing it; fails the test if it is
  // still open after `limit`.
  Bytes receivedUntilClosed(int i, std::chrono::milliseconds limit = 2s) {
    Bytes all;
    auto deadline = std::chrono::steady_clock::now() + limit;
    MemoryStream& relayEnd = end(i);
    std::thread guard([&] {
      while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(mutex_);
        if (finished_) return;
      }
      ADD_FAILURE() << "relay connection " << i << " is still open";
      relayEnd.close();
    });
    std::uint8_t buffer[4096];
    for (;;) {
      auto got = relayEnd.read(buffer);
      if (!got) break;
      all.insert(all.end(), buffer, buffer + *got);
    }
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    guard.join();
    {
      std::lock_guard lock(mutex_);
      finished_ = false;
    }
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<MemoryStream>> relayEnds_;
  std::vector<MemoryStream*> programEnds_;  // owned by the spare or its taker
  std::vector<bool> ahead_;
  int failingWrites_ = 0;
  int failingAhead_ = 0;
  int failedAhead_ = 0;
  bool finished_ = false;
};

Bytes handshakeFor(std::string_view token) {
  auto pipe = test::memoryPipe();
  EXPECT_TRUE(relay::sendTokenHandshake(*pipe.first, token));
  return pipe.first->written();
}

// Reads one frame from the relay end of connection `i`.
Bytes nextFrom(FakeRelay& relay, int i, std::size_t n) {
  Bytes got;
  std::uint8_t buffer[4096];
  while (got.size() < n) {
    auto read = relay.end(i).read({buffer, std::min(sizeof buffer, n - got.size())});
    if (!read) break;
    got.insert(got.end(), buffer, buffer + *read);
  }
  return got;
}

// The program's log lines while it lives, ended even when the test fails half way.
class CapturedLog {
 public:
  CapturedLog() { testing::internal::CaptureStderr(); }
  ~CapturedLog() {
    if (!ended_) testing::internal::GetCapturedStderr();
  }
  std::string text() {
    ended_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool ended_ = false;
};

SpareTimes quick() { return SpareTimes{.maxIdle = 10s, .warmAfter = 10s, .shortestUsefulLife = 0ms}; }

TEST(SpareRelay, TheFirstConnectionGetsTheSpareAndItsHandshakeGoesOnIt) {
  FakeRelay relay;
  SpareRelay spare(relay.dial(), relay.dial(), quick());
  ASSERT_TRUE(relay.waitForDials(1));

  auto conn = spare.take();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(relay::sendTokenHandshake(**conn, "tok"));
  auto handshake = handshakeFor("tok");
  EXPECT_EQ(nextFrom(relay, 0, handshake.size()), handshake);

  // The relay's first bytes, which the spare's own watch read, reach the user whole, however
  // small its reads.
  ASSERT_TRUE(relay.end(0).write(Bytes{0, 0, 5, 'h', 'e', 'l', 'l', 'o'}));
  ASSERT_TRUE(relay.end(0).write(Bytes{0, 0, 2, '!', '!'}));
  std::string text;
  for (int i = 0; i < 2; ++i) {
    auto frame = relay::readFramed(**conn);
    ASSERT_TRUE(frame) << frame.error().message;
    text.append(frame->payload.begin(), frame->payload.end());
  }
  EXPECT_EQ(text, "hello!!");
  (*conn)->close();
}

// The first connection gets the first spare or, when its dial ahead failed, a connection dialed
// on demand (a failed dial ahead is not tried again while nobody waits). Either way the next spare
// is dialed ahead without anyone asking, and the next connection gets it.
TEST(SpareRelay, ALaterConnectionGetsTheSpareDialedAfterTheFirst) {
  for (bool firstAheadFails : {false, true}) {
    SCOPED_TRACE(firstAheadFails ? "the first dial ahead failed" : "the first dial ahead connected");
    FakeRelay relay;
    if (firstAheadFails) relay.failDialsAhead(1);
    SpareRelay spare(relay.dial(), relay.dialAhead(), quick());
    if (firstAheadFails) {
      ASSERT_TRUE(relay.waitForFailedDialsAhead(1));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(relay.dials(), 0) << "a failed dial ahead was tried again while nobody waited";
    }
    auto first = spare.take();
    ASSERT_TRUE(first);
    ASSERT_TRUE(relay.waitForDials(2));
    EXPECT_EQ(relay.dialedAhead(0), !firstAheadFails);
    EXPECT_TRUE(relay.dialedAhead(1));
    auto second = spare.take();
    ASSERT_TRUE(second);
    ASSERT_TRUE(relay::sendTokenHandshake(**second, "tok"));
    auto handshake = handshakeFor("tok");
    EXPECT_EQ(nextFrom(relay, 1, handshake.size()), handshake);
    (*first)->close();
    (*second)->close();
  }
}

// A spare that cannot carry the tunnel is swapped for a fresh dial inside take() and the
// handshake's write: the caller sees a working connection.
TEST(SpareRelay, AFailedSpareIsReplacedByAFreshDial) {
  struct Case {
    const char* name;
    bool relayClosesIt;   // while it waits
    bool firstWriteFails;
  };
  for (auto c : {Case{"closed by the relay while idle", true, false}, Case{"first write fails", false, true}}) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    if (c.firstWriteFails) relay.failWritesOfNext(1);
    SpareTimes times = quick();
    // Only the first spare; what follows the failure is a dial of the taker's own.
    times.warmAfter = 0ms;
    SpareRelay spare(relay.dial(), relay.dialAhead(), times);
    ASSERT_TRUE(relay.waitForDials(1));
    if (c.relayClosesIt) {
      relay.end(0).close();
      // The relay's close is noticed before the client comes.
      std::this_thread::sleep_for(100ms);
    }
    auto conn = spare.take();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(relay::sendTokenHandshake(**conn, "tok"));
    ASSERT_GE(relay.dials(), 2);
    if (c.firstWriteFails) {
      EXPECT_FALSE(relay.dialedAhead(relay.dials() - 1)) << "a client waits for the fresh dial";
    }
    auto handshake = handshakeFor("tok");
    EXPECT_EQ(nextFrom(relay, relay.dials() - 1, handshake.size()), handshake);
    ASSERT_TRUE(relay.end(relay.dials() - 1).write(Bytes{0, 0, 1, 'x'}));
    auto frame = relay::readFramed(**conn);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, Bytes{'x'});
    if (c.firstWriteFails) {
      EXPECT_TRUE(relay.receivedUntilClosed(0).empty());
    }
    (*conn)->close();
  }
}

// A relay that closes spares while they wait costs a TLS session and a log line per spare: after
// two closed in a row the link dials on demand and logs that once. A spare a client took between
// two closes shows that spares are of use, and the count starts again.
TEST(SpareRelay, TwoSparesClosedInARowAndTheLinkDialsOnDemand) {
  struct Case {
    const char* name;
    bool takenBetween;
    int spares;  // dialed ahead, once things settled after the second close
  };
  for (auto c : {Case{"closed in a row", false, 2}, Case{"a spare taken between", true, 4}}) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    CapturedLog captured;
    SpareRelay spare(relay.dial(), relay.dialAhead(), quick());
    auto closeNewest = [&] {
      int newest = relay.dials() - 1;
      ASSERT_TRUE(relay.waitForWatch(newest));
      relay.end(newest).close();
    };
    ASSERT_TRUE(relay.waitForDials(1));
    closeNewest();
    ASSERT_TRUE(relay.waitForDials(2));
    Result<std::unique_ptr<relay::Connection>> between = nullptr;
    if (c.takenBetween) {
      between = spare.take();
      ASSERT_TRUE(between);
      ASSERT_TRUE(relay.waitForDials(3));
    }
    closeNewest();
    relay.waitForDials(c.spares, 1s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay.dials(), c.spares);

    auto conn = spare.take();
    ASSERT_TRUE(conn);
    std::this_thread::sleep_for(200ms);
    std::string log = captured.text();
    if (!c.takenBetween) {
      // The client's connection, dialed on demand, and no spare after it.
      EXPECT_EQ(relay.dials(), c.spares + 1);
      EXPECT_FALSE(relay.dialedAhead(c.spares));
      EXPECT_NE(log.find("the relay closed 2 spare connections in a row, the last after"), std::string::npos) << log;
      EXPECT_NE(log.find("ms: dialing tunnels on demand"), std::string::npos) << log;
    }
    int closedLines = 0;
    for (std::size_t at = 0; (at = log.find("the relay closed", at)) != std::string::npos; ++at) ++closedLines;
    EXPECT_EQ(closedLines, 2) << log;
    (*conn)->close();
    if (*between) (*between)->close();
  }
}

// A read deadline bounds the wait for the relay's first bytes, which the spare's own watch reads,
// and the reads after them; the same on a spare replaced by a fresh dial and on a connection
// dialed on demand.
TEST(SpareRelay, AReadDeadlineBoundsEveryRead) {
  struct Case {
    const char* name;
    bool firstWriteFails;
    bool spareTakenBefore;
  };
  const Case cases[] = {
      {"the spare", false, false},
      {"a spare replaced after its first write failed", true, false},
      {"a connection dialed on demand", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    if (c.firstWriteFails) relay.failWritesOfNext(1);
    SpareTimes times = quick();
    times.warmAfter = 0ms;  // no spare after the first
    SpareRelay spare(relay.dial(), relay.dial(), times);
    ASSERT_TRUE(relay.waitForDials(1));
    std::unique_ptr<relay::Connection> before;
    if (c.spareTakenBefore) {
      auto first = spare.take();
      ASSERT_TRUE(first);
      before = std::move(*first);
    }
    auto taken = spare.take();
    ASSERT_TRUE(taken);
    relay::Connection& conn = **taken;
    std::uint8_t buffer[16];

    // A read that the deadline does not end is ended by closing: the test fails, but does not hang.
    auto readOrClose = [&] {
      auto reading = std::async(std::launch::async, [&] { return conn.read(buffer); });
      if (reading.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "a read went on past its deadline";
        conn.close();
      }
      return reading.get();
    };

    auto started = std::chrono::steady_clock::now();
    conn.setReadDeadline(started + 300ms);
    ASSERT_TRUE(conn.write(Bytes{'h', 'i'}));
    auto got = readOrClose();
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got) << "read " << *got << " bytes from a silent relay";
    EXPECT_EQ(got.error().kind, ErrorKind::timedOut) << got.error().message;
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 2s);

    // The relay's first bytes are read under a deadline set while they were on their way, which
    // then bounds the read after them too.
    MemoryStream& relayEnd = relay.end(relay.dials() - 1);
    ASSERT_TRUE(relayEnd.write(Bytes{'a', 'b', 'c'}));
    conn.setReadDeadline(std::chrono::steady_clock::now() + 500ms);
    got = conn.read(buffer);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(Bytes(buffer, buffer + *got), (Bytes{'a', 'b', 'c'}));
    got = readOrClose();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::timedOut) << got.error().message;

    conn.clearDeadlines();
    ASSERT_TRUE(relayEnd.write(Bytes{'d'}));
    got = conn.read(buffer);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(Bytes(buffer, buffer + *got), Bytes{'d'});
    conn.close();
    if (before) before->close();
  }
}

// The relay's close is noticed while the spare waits, not when a client comes to take it: the next
// spare is dialed at once, and the client gets that one.
TEST(SpareRelay, ASpareTheRelayClosesWhileItWaitsIsReplacedBeforeAnyoneAsks) {
  FakeRelay relay;
  SpareRelay spare(relay.dial(), relay.dial(), quick());
  ASSERT_TRUE(relay.waitForDials(1));
  ASSERT_TRUE(relay.waitForWatch(0));
  relay.end(0).close();
  ASSERT_TRUE(relay.waitForDials(2)) << "the closed spare was not noticed while it waited";
  EXPECT_TRUE(relay.receivedUntilClosed(0).empty());
  auto conn = spare.take();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(relay::sendTokenHandshake(**conn, "tok"));
  auto handshake = handshakeFor("tok");
  EXPECT_EQ(nextFrom(relay, 1, handshake.size()), handshake);
  (*conn)->close();
}

// The spare's thread watches the waiting spare for as long as it may wait (10 s here); a take or
// the link's retirement ends that watch at once. A taken spare is no longer watched, and what the
// relay sent on it meanwhile is the tunnel's first read.
TEST(SpareRelay, ATakeOrTheRetirementEndsTheWatchAtOnce) {
  for (bool taking : {true, false}) {
    SCOPED_TRACE(taking ? "taken" : "retired");
    FakeRelay relay;
    SpareRelay spare(relay.dial(), relay.dial(), quick());
    ASSERT_TRUE(relay.waitForDials(1));
    ASSERT_TRUE(relay.waitForWatch(0));
    ASSERT_TRUE(relay.end(0).write(Bytes{0, 0, 5, 'e', 'a', 'r', 'l', 'y'}));
    auto done = std::async(std::launch::async, [&]() -> Result<std::unique_ptr<relay::Connection>> {
      if (taking) return spare.take();
      spare.retire();
      return nullptr;
    });
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready) << "it waited for the watch to run out";
    auto conn = done.get();
    ASSERT_TRUE(conn);
    if (!taking) {
      EXPECT_TRUE(relay.receivedUntilClosed(0).empty());
      continue;
    }
    EXPECT_EQ(relay.watchers(0), 0) << "the tunnel's connection is still watched";
    auto frame = relay::readFramed(**conn);
    ASSERT_TRUE(frame) << frame.error().message;
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()), "early");
    (*conn)->close();
  }
}

TEST(SpareRelay, ASpareIsClosedOnceItHasWaitedItsTimeAndAnotherTakesItsPlace) {
  FakeRelay relay;
  SpareTimes times = quick();
  times.maxIdle = 100ms;
  SpareRelay spare(relay.dial(), relay.dial(), times);
  ASSERT_TRUE(relay.waitForDials(2));
  EXPECT_TRUE(relay.receivedUntilClosed(0).empty());
}

// A spare's age counts the time the machine slept, which the clocks of the waits do not: a spare
// dialed before an hour's sleep is closed unused at the first take() after it, and the client's
// handshake goes on a connection dialed for it. A spare that did not outlive its time is used.
TEST(SpareRelay, ASpareDialedBeforeASleepIsNotHandedOutAfterIt) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds slept;
    bool spareUsed;
  };
  for (auto c : {Case{"no sleep", 0s, true}, Case{"an hour's sleep", 1h, false}}) {
    SCOPED_TRACE(c.name);
    FakeRelay relay;
    std::atomic<std::chrono::nanoseconds::rep> slept{0};
    auto age = [&slept] { return platform::BootClock::now() + std::chrono::nanoseconds(slept.load()); };
    SpareRelay spare(relay.dial(), relay.dialAhead(), quick(), age);
    ASSERT_TRUE(relay.waitForDials(1));
    ASSERT_TRUE(relay.waitForWatch(0));
    slept = c.slept.count();

    auto conn = spare.take();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(relay::sendTokenHandshake(**conn, "tok"));
    auto handshake = handshakeFor("tok");
    if (c.spareUsed) {
      EXPECT_EQ(nextFrom(relay, 0, handshake.size()), handshake);
    } else {
      EXPECT_TRUE(relay.receivedUntilClosed(0).empty()) << "the spare from before the sleep carried the handshake";
      // The next spare, dialed ahead beside the client's own dial, may come first.
      ASSERT_TRUE(relay.waitForDials(2));
      int fresh = relay.dialedAhead(1) ? 2 : 1;
      ASSERT_TRUE(relay.waitForDials(fresh + 1));
      EXPECT_FALSE(relay.dialedAhead(fresh));
      EXPECT_EQ(nextFrom(relay, fresh, handshake.size()), handshake);
    }
    (*conn)->close();
  }
}

TEST(SpareRelay, NoSpareIsKeptOnceTheLinkHasBeenQuietOrIsRetired) {
  FakeRelay relay;
  SpareTimes times = quick();
  times.warmAfter = 200ms;
  SpareRelay spare(relay.dial(), relay.dial(), times);
  auto conn = spare.take();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(relay.waitForDials(2));
  (*conn)->close();
  // The spare dialed for a later connection is closed, unused, once the link has been quiet.
  EXPECT_TRUE(relay.receivedUntilClosed(1).empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay.dials(), 2);

  FakeRelay other;
  SpareRelay retired(other.dial(), other.dial(), quick());
  ASSERT_TRUE(other.waitForDials(1));
  retired.retire();
  EXPECT_TRUE(other.receivedUntilClosed(0).empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(other.dials(), 1);
}

// The link's own listener: the connection it accepts first is carried on the spare dialed before
// it, and the spare dialed after it for a later connection is closed unused with the link.
TEST(SpareRelay, TheFirstAcceptedConnectionOfALinkRunsOnTheSpare) {
  namespace asio = boost::asio;
  FakeRelay relay;
  auto spare = std::make_shared<SpareRelay>(relay.dial(), relay.dial(), quick());
  ASSERT_TRUE(relay.waitForDials(1));
  TcpTunnelParts parts;
  parts.dial = SpareRelay::dialFrom(spare);
  parts.handleSpecialFrame = [](std::uint8_t, std::span<const std::uint8_t>) {};
  parts.idleGrace = 200ms;
  std::promise<int> launched;
  parts.launch = [&](std::string_view, int port) -> Result<ClientWatch> {
    launched.set_value(port);
    return ClientWatch{};
  };
  auto run = std::async(std::launch::async, [&] { return runGenericTunnel("ssh", "tok", parts); });
  int port = launched.get_future().get();

  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)});
  auto handshake = handshakeFor("tok");
  EXPECT_EQ(nextFrom(relay, 0, handshake.size()), handshake);
  // The service speaks first.
  ASSERT_TRUE(relay.end(0).write(Bytes{0, 0, 3, 'S', 'S', 'H'}));
  std::string banner(3, '\0');
  asio::read(client, asio::buffer(banner));
  EXPECT_EQ(banner, "SSH");
  client.close();
  relay.end(0).close();
  auto ran = run.get();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(*ran, 0);
  spare->retire();
  ASSERT_GE(relay.dials(), 2);
  for (int i = 1; i < relay.dials(); ++i) EXPECT_TRUE(relay.receivedUntilClosed(i).empty()) << i;
}

// handleLink with a real spare over the in-memory relay.
struct LinkRun {
  std::string answer;
  bool clientConnects = true;
  FakeRelay relay;
  bool dialedDuringQuery = false;

  int run() {
    LinkOperations ops{
        .getProtocol = [this](std::string_view) -> Result<std::string> {
          dialedDuringQuery = relay.waitForDials(1);
          return answer;
        },
        .dialAhead = [this] { return std::make_shared<SpareRelay>(relay.dial(), relay.dial(), quick()); },
        .runNoVNC = [this](std::string_view token, const SpareRelayPtr& spare) { return tunnel(token, spare); },
        .runGenericTunnel = [this](std::string_view, std::string_view token,
                                   const SpareRelayPtr& spare) { return tunnel(token, spare); },
        .showDialog = [](std::string_view, std::string_view, dialogKind) {},
    };
    std::vector<std::string> args{"hv://tok"};
    return handleLink(args, ops);
  }

  Result<int> tunnel(std::string_view token, const SpareRelayPtr& spare) {
    // A client that never connects takes nothing.
    if (!clientConnects) return fail("timed out waiting for the client to connect");
    auto conn = spare->take();
    if (!conn) return std::unexpected(conn.error());
    if (auto sent = relay::sendTokenHandshake(**conn, token); !sent) return std::unexpected(sent.error());
    (*conn)->close();
    return 0;
  }
};

TEST(LinkWithSpare, TheSpareIsDialedDuringTheQueryAndCarriesTheFirstTunnel) {
  for (const char* protocol : {"ssh", "vnc"}) {
    SCOPED_TRACE(protocol);
    LinkRun link{.answer = protocol};
    EXPECT_EQ(link.run(), 0);
    EXPECT_TRUE(link.dialedDuringQuery);
    EXPECT_EQ(link.relay.receivedUntilClosed(0), handshakeFor("tok"));
  }
}

TEST(LinkWithSpare, ARefusedOrNeverConnectedLinkClosesTheSpareWithNoHandshake) {
  struct Case {
    const char* answer;
    bool clientConnects;
  };
  for (auto c : {Case{"ftp", true}, Case{"smb", true}, Case{"nfs", true}, Case{"gopher", true},
                 Case{"ssh", false}, Case{"vnc", false}}) {
    SCOPED_TRACE(c.answer);
    LinkRun link{.answer = c.answer, .clientConnects = c.clientConnects};
    link.run();
    ASSERT_EQ(link.relay.dials(), 1);
    EXPECT_TRUE(link.relay.receivedUntilClosed(0).empty());
  }
}

}  // namespace
}  // namespace hv::tunnel
