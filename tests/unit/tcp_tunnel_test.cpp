// The TCP tunnel's pumps and ending, over an in-memory relay and a real loopback client socket.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "notify/queue.hpp"
#include "relay/frame.hpp"
#include "support/memory_stream.hpp"
#include "tunnel/tcp_tunnel.hpp"

namespace hv::tunnel {
namespace {

namespace asio = boost::asio;
using test::Bytes;
using test::bytes;
using test::MemoryStream;
using namespace std::chrono_literals;

// Sockets of pumps that are never joined may outlive a test: their context lives for the process.
asio::io_context& testIo() {
  static auto* io = new asio::io_context;
  return *io;
}

Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

// Everything the socket delivers until the peer's end; a reset counts as an end too, but is reported.
Bytes readToEnd(tcp::socket& socket, boost::system::error_code* endedWith = nullptr) {
  Bytes all;
  std::uint8_t buffer[65536];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    all.insert(all.end(), buffer, buffer + n);
    if (ec) {
      if (endedWith) *endedWith = ec;
      return all;
    }
  }
}

// The relay's side of a pipe: every frame the tunnel sent, until the tunnel's end closes.
std::vector<relay::relayFrame> framesUntilEnd(MemoryStream& relayPeer) {
  std::vector<relay::relayFrame> frames;
  for (;;) {
    auto frame = relay::readFramed(relayPeer);
    if (!frame) return frames;
    frames.push_back(std::move(*frame));
  }
}

// Hands the tunnel a relay connection the test keeps reaching after the tunnel owns it.
class SharedStream : public platform::Stream {
 public:
  explicit SharedStream(std::shared_ptr<MemoryStream> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
  Result<> write(std::span<const std::uint8_t> data) override { return inner_->write(data); }
  void setReadDeadline(platform::Clock::time_point deadline) override { inner_->setReadDeadline(deadline); }
  void setWriteDeadline(platform::Clock::time_point deadline) override { inner_->setWriteDeadline(deadline); }
  void clearDeadlines() override { inner_->clearDeadlines(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<MemoryStream> inner_;
};

// The statuses the link's run returned, in order: when the link ended, with what, and that it
// ended once.
class LinkEndings {
 public:
  void record(int status) {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    called_.notify_all();
  }
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!called_.wait_for(lock, limit, [&] { return !statuses_.empty(); })) return std::nullopt;
    return statuses_.front();
  }
  std::vector<int> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable called_;
  std::vector<int> statuses_;
};

// A user's client connected to the tunnel's end of a loopback connection, and a relay pipe.
class TunnelTest : public testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor listener(testIo(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(listener.local_endpoint());
    listener.accept(local);
    auto [ours, theirs] = test::memoryPipe();
    relayEnd = std::move(ours);
    relayPeer = std::move(theirs);
  }

  void TearDown() override {
    // Whatever pump still runs stops on these ends.
    boost::system::error_code ignored;
    client.close(ignored);
    relayPeer->close();
    if (proxy.valid()) proxy.wait();
  }

  // New connections for the next case of a table.
  void fresh() {
    boost::system::error_code ignored;
    local.close(ignored);
    TearDown();
    SetUp();
  }

  void sendFrame(std::uint8_t type, const Bytes& payload) {
    ASSERT_TRUE(relay::writeFramed(*relayPeer, type, payload));
  }

  TcpTunnelParts parts(std::chrono::milliseconds drainTimeout = 30s) {
    TcpTunnelParts p;
    p.dial = [relay = relayEnd]() -> Result<std::unique_ptr<relay::Connection>> {
      return std::make_unique<SharedStream>(relay);
    };
    p.handleSpecialFrame = [](std::uint8_t, std::span<const std::uint8_t>) {};
    p.drainTimeout = drainTimeout;
    return p;
  }

  void startProxy(TcpTunnelParts p) {
    proxy = std::async(std::launch::async, [this, p = std::move(p)] { return proxyTCP(std::move(local), "tok", p); });
  }

  // Whether the tunnel has ended within `limit`, having carried the connection.
  bool endsWithin(std::chrono::milliseconds limit) {
    if (proxy.wait_for(limit) != std::future_status::ready) return false;
    auto ended = proxy.get();
    EXPECT_TRUE(ended) << ended.error().message;
    return true;
  }

  tcp::socket client{testIo()};
  tcp::socket local{testIo()};
  std::shared_ptr<MemoryStream> relayEnd;
  std::shared_ptr<MemoryStream> relayPeer;
  std::future<Result<>> proxy;
};

// ---- local to relay

TEST_F(TunnelTest, EachLocalReadBecomesOneFrameOfAtMost8192Bytes) {
  auto pumping = std::async(std::launch::async, [&] { return pumpLocalToRelay(local, *relayEnd); });

  // Reads apart in time stay apart as frames.
  asio::write(client, asio::buffer(std::string("a")));
  auto first = relay::readFramed(*relayPeer);
  ASSERT_TRUE(first);
  asio::write(client, asio::buffer(std::string("bc")));
  auto second = relay::readFramed(*relayPeer);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->payload, bytes("a"));
  EXPECT_EQ(second->payload, bytes("bc"));

  // A large write is cut at the read buffer's size, and nothing is lost on the way.
  Bytes big = pattern(300000);
  asio::write(client, asio::buffer(big));
  client.shutdown(tcp::socket::shutdown_send);
  PumpStop stop = pumping.get();
  EXPECT_FALSE(stop.relayEnded);
  EXPECT_EQ(stop.cause.kind, ErrorKind::endOfStream);

  relayEnd->close();
  Bytes carried;
  std::size_t fullFrames = 0;
  for (const auto& frame : framesUntilEnd(*relayPeer)) {
    EXPECT_EQ(frame.type, relay::dataFrame);
    ASSERT_GE(frame.payload.size(), 1u);
    ASSERT_LE(frame.payload.size(), localReadSize);
    fullFrames += frame.payload.size() == localReadSize;
    carried.insert(carried.end(), frame.payload.begin(), frame.payload.end());
  }
  EXPECT_EQ(carried, big);
  EXPECT_GT(fullFrames, 0u);
}

// Input that was already waiting when the pump read leaves in one write, still one frame per read
// of at most 8192 bytes; input on its way is never waited for, and nothing stays held meanwhile.
TEST_F(TunnelTest, WaitingInputSharesOneWriteAndEachReadStaysOneFrame) {
  struct Case {
    const char* name;
    std::size_t waiting;                  // bytes queued before the pump reads
    std::vector<std::size_t> frames;      // the frames the relay sees
    std::vector<std::size_t> writes;      // how many frames leave in each write
  };
  const std::size_t full = localReadSize;
  const Case cases[] = {
      {"a short read", 100, {100}, {1}},
      {"one full read, nothing behind it", full, {full}, {1}},
      {"three full reads and a short one", 3 * full + 100, {full, full, full, 100}, {4}},
      {"more than one write holds", 9 * full + 5, {full, full, full, full, full, full, full, full, full, 5}, {8, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    Bytes sent = pattern(c.waiting);
    asio::write(client, asio::buffer(sent));
    for (auto until = std::chrono::steady_clock::now() + 5s;
         local.available() < c.waiting && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(local.available(), c.waiting);
    auto pumping = std::async(std::launch::async, [&] { return pumpLocalToRelay(local, *relayEnd); });

    Bytes carried;
    std::vector<std::size_t> frames;
    while (carried.size() < c.waiting) {
      auto frame = relay::readFramed(*relayPeer);
      ASSERT_TRUE(frame) << frame.error().message;
      frames.push_back(frame->payload.size());
      carried.insert(carried.end(), frame->payload.begin(), frame->payload.end());
    }
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(carried, sent);

    // The pump waits for more now: every piece it queued has gone with a write.
    std::vector<std::size_t> writes;
    std::size_t pieces = 0;
    for (const auto& w : relayEnd->writes()) {
      ++pieces;
      if (w.more) continue;
      writes.push_back(pieces / 2);  // a header and a payload per frame
      pieces = 0;
    }
    EXPECT_EQ(pieces, 0u) << "bytes held back while the client sends nothing";
    EXPECT_EQ(writes, c.writes);

    client.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(pumping.get().cause.kind, ErrorKind::endOfStream);
  }
}

// Bytes arriving while the pump waits go out as they come, each read its own frame, as before.
TEST_F(TunnelTest, InputArrivingPieceByPieceIsSentPieceByPiece) {
  auto pumping = std::async(std::launch::async, [&] { return pumpLocalToRelay(local, *relayEnd); });
  for (std::size_t size : {std::size_t{1}, localReadSize, std::size_t{3}}) {
    SCOPED_TRACE(size);
    Bytes piece = pattern(size);
    asio::write(client, asio::buffer(piece));
    auto frame = relay::readFramed(*relayPeer);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, piece);
    EXPECT_FALSE(relayEnd->writes().back().more);
  }
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(pumping.get().cause.kind, ErrorKind::endOfStream);
}

// The client's end behind input that was waiting: the input still reaches the relay first.
TEST_F(TunnelTest, TheClientsEndBehindWaitingInputLetsTheInputGoFirst) {
  Bytes sent = pattern(2 * localReadSize + 7);
  asio::write(client, asio::buffer(sent));
  client.shutdown(tcp::socket::shutdown_send);
  PumpStop stop = pumpLocalToRelay(local, *relayEnd);
  EXPECT_FALSE(stop.relayEnded);
  EXPECT_EQ(stop.cause.kind, ErrorKind::endOfStream);
  relayEnd->close();
  Bytes carried;
  for (const auto& frame : framesUntilEnd(*relayPeer)) {
    carried.insert(carried.end(), frame.payload.begin(), frame.payload.end());
  }
  EXPECT_EQ(carried, sent);
}

TEST_F(TunnelTest, LocalToRelayStopsOnAFailedRelayWrite) {
  relayEnd->failWritesWith(Error{"broken pipe"});
  auto pumping = std::async(std::launch::async, [&] { return pumpLocalToRelay(local, *relayEnd); });
  asio::write(client, asio::buffer(std::string("x")));
  PumpStop stop = pumping.get();
  EXPECT_TRUE(stop.relayEnded);
  EXPECT_EQ(stop.cause.message, "broken pipe");
}

// ---- relay to local

TEST_F(TunnelTest, DataFramesReachTheClientInFullAndEmptyOnesWriteNothing) {
  Bytes largest = pattern(relay::maxFramePayload);
  sendFrame(relay::dataFrame, bytes("ab"));
  sendFrame(relay::dataFrame, {});
  sendFrame(relay::dataFrame, largest);
  sendFrame(relay::dataFrame, {});
  sendFrame(relay::dataFrame, bytes("cd"));
  relayPeer->close();

  PumpStop stop = pumpRelayToLocal(*relayEnd, local, [](std::uint8_t, std::span<const std::uint8_t>) {});
  EXPECT_TRUE(stop.relayEnded);
  EXPECT_EQ(stop.cause.message, "EOF");
  local.shutdown(tcp::socket::shutdown_send);

  Bytes expected = bytes("ab");
  expected.insert(expected.end(), largest.begin(), largest.end());
  expected.insert(expected.end(), {'c', 'd'});
  EXPECT_EQ(readToEnd(client), expected);
}

// The pump hands notifications to the queue, which shows them on threads of its own: a box the
// user has not dismissed never holds up the tunnel's data. Frames of other types go nowhere.
TEST_F(TunnelTest, NotificationsAreQueuedAndOtherFramesDroppedWhileDataFlows) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<Bytes> shown;
  std::vector<std::thread::id> showThreads;
  notify::NotificationQueue queue([&, released](std::span<const std::uint8_t> payload) {
    {
      std::lock_guard lock(mutex);
      shown.emplace_back(payload.begin(), payload.end());
      showThreads.push_back(std::this_thread::get_id());
    }
    released.wait();  // a message box the user has not dismissed yet
  });
  std::vector<std::uint8_t> handedOn;
  SpecialFrameHandler special = [&](std::uint8_t type, std::span<const std::uint8_t> payload) {
    handedOn.push_back(type);
    queue.post(type, payload);
  };
  std::thread::id pumpThread;
  auto pumping = std::async(std::launch::async, [&] {
    pumpThread = std::this_thread::get_id();
    return pumpRelayToLocal(*relayEnd, local, special);
  });

  sendFrame(relay::notificationFrame, bytes(R"({"title":"T","message":"M"})"));
  sendFrame(2, bytes("other"));
  sendFrame(relay::dataFrame, bytes("still flowing"));
  Bytes got(13);
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(got, bytes("still flowing"));

  // The box is still open: had the pump waited for it, the data would never have come.
  auto boxOpen = [&] {
    std::lock_guard lock(mutex);
    return shown.size() == 1;
  };
  for (auto until = std::chrono::steady_clock::now() + 5s; !boxOpen() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  release.set_value();
  relayPeer->close();
  EXPECT_TRUE(pumping.get().relayEnded);
  EXPECT_EQ(handedOn, std::vector<std::uint8_t>{relay::notificationFrame});
  std::lock_guard lock(mutex);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], bytes(R"({"title":"T","message":"M"})"));
  EXPECT_NE(showThreads[0], pumpThread);
}

TEST_F(TunnelTest, RelayToLocalTellsWhichSideEndedIt) {
  // The relay cut off inside a frame.
  sendFrame(relay::dataFrame, bytes("ab"));
  ASSERT_TRUE(relayPeer->write(bytes({0, 0, 9, 'x'})));
  relayPeer->close();
  PumpStop stop = pumpRelayToLocal(*relayEnd, local, {});
  EXPECT_TRUE(stop.relayEnded);
  EXPECT_EQ(stop.cause.message, "unexpected EOF");

  // The client gone: writing to it fails.
  auto [ours, theirs] = test::memoryPipe();
  client.set_option(asio::socket_base::linger(true, 0));
  client.close();
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(relay::writeFramed(*theirs, relay::dataFrame, pattern(60000)));
  stop = pumpRelayToLocal(*ours, local, {});
  EXPECT_FALSE(stop.relayEnded);
}

// ---- the whole tunnel

TEST_F(TunnelTest, HandshakeFirstThenBothDirectionsAndTheClientsEndEndsTheTunnelAtOnce) {
  startProxy(parts());
  auto handshake = relay::readFramed(*relayPeer);
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->payload, bytes("tok"));

  asio::write(client, asio::buffer(std::string("hello")));
  auto data = relay::readFramed(*relayPeer);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, bytes("hello"));
  EXPECT_FALSE(relayEnd->writeDeadline()) << "the handshake's deadline outlived it";

  sendFrame(relay::dataFrame, bytes("world"));
  Bytes got(5);
  asio::read(client, asio::buffer(got));
  EXPECT_EQ(got, bytes("world"));

  // The relay never ends here: the client's end alone must end the tunnel, without the drain wait,
  // and the relay connection with it.
  client.close();
  EXPECT_TRUE(endsWithin(5s));
  EXPECT_TRUE(relayEnd->closed());
}

TEST_F(TunnelTest, RelaysEndReachesTheClientBehindItsLastBytesAndTheEndWaitsForTheClient) {
  startProxy(parts());
  ASSERT_TRUE(relay::readFramed(*relayPeer));  // the handshake
  Bytes last = pattern(200000);
  for (std::size_t at = 0; at < last.size(); at += 50000) {
    sendFrame(relay::dataFrame, Bytes(last.begin() + at, last.begin() + at + 50000));
  }
  relayPeer->close();

  boost::system::error_code end;
  EXPECT_EQ(readToEnd(client, &end), last);
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_FALSE(endsWithin(200ms)) << "ended before the client had closed";
  client.close();
  EXPECT_TRUE(endsWithin(5s));
}

TEST_F(TunnelTest, AClientThatNeverClosesHoldsTheEndOnlyForTheDrainTime) {
  startProxy(parts(300ms));
  ASSERT_TRUE(relay::readFramed(*relayPeer));
  asio::write(client, asio::buffer(std::string("unread by anyone")));
  relayPeer->close();
  EXPECT_TRUE(endsWithin(5s));
  // Its connection is closed all the same.
  boost::system::error_code end;
  readToEnd(client, &end);
  EXPECT_TRUE(end == asio::error::eof || end == asio::error::connection_reset) << end.message();
}

TEST_F(TunnelTest, AFailedRelayWriteStillLetsTheRelaysLastFramesThrough) {
  startProxy(parts());
  ASSERT_TRUE(relay::readFramed(*relayPeer));
  relayEnd->failWritesWith(Error{"broken pipe"});
  asio::write(client, asio::buffer(std::string("x")));
  // The relay's last frame is still on its way when the write to it has failed.
  EXPECT_FALSE(endsWithin(200ms));
  sendFrame(relay::dataFrame, bytes("tail"));
  relayPeer->close();

  boost::system::error_code end;
  EXPECT_EQ(readToEnd(client, &end), bytes("tail"));
  EXPECT_EQ(end, asio::error::eof);
  client.close();
  EXPECT_TRUE(endsWithin(5s));
}

TEST_F(TunnelTest, AClientsEndLetsARelayThatStillTalksBeReadUntilItFallsQuiet) {
  struct Case {
    const char* name;
    bool clientResets;  // gone for good, so the relay's bytes have nowhere to go
  };
  const Case cases[] = {{"client half-closes", false}, {"client resets", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) fresh();
    TcpTunnelParts p = parts();
    p.relayQuietTime = 600ms;
    startProxy(p);
    ASSERT_TRUE(relay::readFramed(*relayPeer));

    if (c.clientResets) client.set_option(asio::socket_base::linger(true, 0));
    asio::write(client, asio::buffer(std::string("last words")));
    if (c.clientResets) {
      client.close();
    } else {
      client.shutdown(tcp::socket::shutdown_send);
    }
    auto until = std::chrono::steady_clock::now() + 1200ms;
    while (std::chrono::steady_clock::now() < until) {
      sendFrame(relay::dataFrame, pattern(1000));
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(endsWithin(0ms)) << "ended while the relay was still talking";
    EXPECT_TRUE(endsWithin(5s));
    std::vector<relay::relayFrame> frames;
    relayEnd->close();
    for (auto& frame : framesUntilEnd(*relayPeer)) frames.push_back(std::move(frame));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, bytes("last words"));
  }
}

TEST_F(TunnelTest, ARelaySideThatCannotBeSetUpIsLoggedAndTurnsTheClientAway) {
  struct Case {
    const char* name;
    bool dialFails;
    const char* logLine;
  };
  const Case cases[] = {
      {"dial", true, "TLS connect failed: unable to connect\n"},
      {"handshake", false, "Handshake failed: broken pipe\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != cases) fresh();
    TcpTunnelParts p = parts();
    if (c.dialFails) {
      p.dial = []() -> Result<std::unique_ptr<relay::Connection>> { return fail("unable to connect"); };
    } else {
      relayEnd->failWritesWith(Error{"broken pipe"});
    }

    testing::internal::CaptureStderr();
    auto carried = proxyTCP(std::move(local), "tok", p);
    std::string logged = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(carried);
    EXPECT_TRUE(logged.ends_with(c.logLine)) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
    boost::system::error_code end;
    EXPECT_TRUE(readToEnd(client, &end).empty());
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(relayEnd->closed(), !c.dialFails);
  }
}

// ---- the listener

bool acceptsConnections(int port) {
  asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

TEST(GenericTunnel, AFailedLaunchClosesTheListener) {
  TcpTunnelParts p;
  int launchedPort = 0;
  std::string launchedProtocol;
  bool listening = false;
  p.launch = [&](std::string_view protocol, int port) -> Result<ClientWatch> {
    launchedProtocol = protocol;
    launchedPort = port;
    listening = acceptsConnections(port);
    return fail("program not found: xdg-open");
  };

  auto result = runGenericTunnel("ssh", "tok", p);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "failed to launch client: program not found: xdg-open");
  EXPECT_EQ(launchedProtocol, "ssh");
  EXPECT_TRUE(listening) << "the client was started before the port listened";
  EXPECT_FALSE(acceptsConnections(launchedPort)) << "the listener outlived the failure";
}

TEST(GenericTunnel, AClientThatNeverConnectsFailsTheAcceptWithATimeOut) {
  TcpTunnelParts p;
  int launchedPort = 0;
  p.launch = [&](std::string_view, int port) -> Result<ClientWatch> {
    launchedPort = port;
    return ClientWatch{};
  };
  p.acceptTimeout = 300ms;

  auto started = std::chrono::steady_clock::now();
  auto result = runGenericTunnel("http", "tok", p);
  ASSERT_FALSE(result);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(result.error().message,
            "failed to accept local connection: timed out waiting for the client to connect");
  EXPECT_EQ(result.error().kind, ErrorKind::timedOut);
  EXPECT_FALSE(acceptsConnections(launchedPort)) << "the listener outlived the failure";
}

// ---- every connection of the link

// The relay's side of every tunnel a link dials: each one echoes its data frames back until the
// tunnel ends. Dials can be told to fail.
class EchoRelay {
 public:
  ~EchoRelay() {
    std::vector<std::thread> sessions;
    {
      std::lock_guard lock(mutex_);
      for (auto& peer : peers_) peer->close();
      sessions.swap(sessions_);
    }
    for (auto& session : sessions) session.join();
  }

  std::function<Result<std::unique_ptr<relay::Connection>>()> dialer() {
    return [this]() -> Result<std::unique_ptr<relay::Connection>> {
      std::lock_guard lock(mutex_);
      ++dials_;
      if (failNext_ > 0) {
        --failNext_;
        return fail("unable to connect");
      }
      auto [ours, theirs] = test::memoryPipe();
      std::shared_ptr<MemoryStream> peer = std::move(theirs);
      peers_.push_back(peer);
      sessions_.emplace_back([this, peer] { echo(*peer); });
      return std::unique_ptr<relay::Connection>(std::move(ours));
    };
  }

  void failNextDials(int n) {
    std::lock_guard lock(mutex_);
    failNext_ = n;
  }
  int dials() {
    std::lock_guard lock(mutex_);
    return dials_;
  }
  std::vector<std::string> handshakes() {
    std::lock_guard lock(mutex_);
    return handshakes_;
  }

 private:
  void echo(MemoryStream& peer) {
    auto handshake = relay::readFramed(peer);
    if (!handshake) return;
    {
      std::lock_guard lock(mutex_);
      handshakes_.emplace_back(handshake->payload.begin(), handshake->payload.end());
    }
    while (auto frame = relay::readFramed(peer)) {
      if (!relay::writeFramed(peer, relay::dataFrame, frame->payload)) break;
    }
    peer.close();
  }

  std::mutex mutex_;  // guards the fields below
  std::vector<std::shared_ptr<MemoryStream>> peers_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> handshakes_;
  int dials_ = 0;
  int failNext_ = 0;
};

// One link's tunnel run on a thread of its own, with the port its client was started at.
class LinkTest : public testing::Test {
 protected:
  void TearDown() override {
    if (run.valid()) run.wait();
  }

  // A new link for the next case of a table.
  void fresh() {
    TearDown();
    relay = std::make_unique<EchoRelay>();
    endings = std::make_unique<LinkEndings>();
    launchedPort = {};
  }

  void start(TcpTunnelParts p) {
    p.dial = relay->dialer();
    p.handleSpecialFrame = [](std::uint8_t, std::span<const std::uint8_t>) {};
    p.launch = [this](std::string_view, int port) -> Result<ClientWatch> {
      launchedPort.set_value(port);
      return ClientWatch{};
    };
    // The link's status, as the process would end with it.
    run = std::async(std::launch::async, [p, endings = endings.get()] {
      auto ran = runGenericTunnel("http", "tok", p);
      if (ran) endings->record(*ran);
      return ran;
    });
    port = launchedPort.get_future().get();
  }

  tcp::socket connect() {
    tcp::socket socket(testIo());
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    return socket;
  }

  static std::string roundTrip(tcp::socket& socket, const std::string& text) {
    asio::write(socket, asio::buffer(text));
    std::string back(text.size(), '\0');
    boost::system::error_code ec;
    asio::read(socket, asio::buffer(back), ec);
    return ec ? "failed: " + ec.message() : back;
  }

  std::unique_ptr<EchoRelay> relay = std::make_unique<EchoRelay>();
  std::unique_ptr<LinkEndings> endings = std::make_unique<LinkEndings>();
  std::promise<int> launchedPort;
  int port = 0;
  std::future<Result<int>> run;
};

TEST_F(LinkTest, EveryConnectionOfTheUsersClientsIsCarriedOnARelayConnectionOfItsOwn) {
  TcpTunnelParts p;
  p.idleGrace = 300ms;
  start(p);
  // A browser's burst: several connections at once, all waiting for their answers together.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(connect());
  for (int i = 5; i >= 0; --i) {
    std::string text = "request " + std::to_string(i);
    EXPECT_EQ(roundTrip(clients[i], text), text);
  }
  EXPECT_EQ(relay->dials(), 6);
  EXPECT_EQ(relay->handshakes(), std::vector<std::string>(6, "tok"));

  // One ending leaves the others be.
  clients[0].close();
  EXPECT_EQ(roundTrip(clients[1], "still here"), "still here");
  EXPECT_FALSE(endings->waitFor(600ms)) << "ended while connections were open";
  for (auto& client : clients) client.close();
  EXPECT_EQ(endings->waitFor(5s), 0);
  ASSERT_TRUE(run.get());
  EXPECT_EQ(endings->statuses(), std::vector<int>{0});
}

TEST_F(LinkTest, TheLinkEndsOnlyOnceNoConnectionHasBeenOpenForTheGrace) {
  TcpTunnelParts p;
  p.idleGrace = 800ms;
  start(p);
  auto first = connect();
  EXPECT_EQ(roundTrip(first, "one"), "one");
  auto closedAt = std::chrono::steady_clock::now();
  first.close();

  // A reconnection inside the grace is served, and holds the link open.
  std::this_thread::sleep_for(300ms);
  auto second = connect();
  EXPECT_EQ(roundTrip(second, "two"), "two");
  EXPECT_FALSE(endings->waitFor(900ms)) << "ended while a connection was open";
  second.close();
  auto secondClosedAt = std::chrono::steady_clock::now();
  EXPECT_EQ(endings->waitFor(5s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - secondClosedAt, 800ms);
  EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 1600ms);
  ASSERT_TRUE(run.get());
  EXPECT_EQ(endings->statuses(), std::vector<int>{0});
}

TEST_F(LinkTest, ALaterConnectionWhoseRelaySideFailsIsTurnedAwayAndTheOthersGoOn) {
  TcpTunnelParts p;
  p.idleGrace = 300ms;
  start(p);
  auto first = connect();
  EXPECT_EQ(roundTrip(first, "one"), "one");

  relay->failNextDials(1);
  testing::internal::CaptureStderr();
  auto turnedAway = connect();
  boost::system::error_code end;
  EXPECT_TRUE(readToEnd(turnedAway, &end).empty());
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged.ends_with("TLS connect failed: unable to connect\n")) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);

  auto third = connect();
  EXPECT_EQ(roundTrip(third, "three"), "three");
  EXPECT_EQ(roundTrip(first, "one again"), "one again");
  first.close();
  third.close();
  EXPECT_EQ(endings->waitFor(5s), 0);
}

TEST_F(LinkTest, ALinkWhoseRelaySideFailedForEveryConnectionEndsWithStatus1) {
  TcpTunnelParts p;
  p.idleGrace = 300ms;
  relay->failNextDials(2);
  start(p);
  for (int i = 0; i < 2; ++i) {
    auto client = connect();
    boost::system::error_code end;
    EXPECT_TRUE(readToEnd(client, &end).empty());
  }
  EXPECT_EQ(endings->waitFor(5s), 1);
  ASSERT_TRUE(run.get());
}

// The cap counts the connections clients hold open: a tunnel whose client has closed and that only
// finishes with the relay (here for a second of the relay's talk) leaves its place to the next
// connection. The tunnels still finishing have a cap of their own, which bounds the threads.
TEST_F(LinkTest, ATunnelFinishingWithTheRelayLeavesItsPlaceUnderTheCap) {
  TcpTunnelParts p;
  // Longer than the tunnels take to finish: the link stays for the last connection.
  p.idleGrace = 4s;
  p.maxConnections = 2;
  p.maxTunnels = 3;
  // The echo relay never ends a tunnel by itself: each one finishes once it has been quiet this long,
  // which leaves room for a slow machine between the closes and the fourth connection.
  p.relayQuietTime = 2s;
  p.drainTimeout = 3s;
  start(p);
  auto first = connect();
  auto second = connect();
  EXPECT_EQ(roundTrip(first, "one"), "one");
  EXPECT_EQ(roundTrip(second, "two"), "two");
  first.close();

  // The first tunnel still finishes with the relay; its client has gone.
  std::this_thread::sleep_for(100ms);
  testing::internal::CaptureStderr();
  auto third = connect();
  EXPECT_EQ(roundTrip(third, "three"), "three");
  second.close();
  third.close();

  // Three tunnels finishing, none open: the fourth connection would make four tunnels.
  std::this_thread::sleep_for(100ms);
  auto fourth = connect();
  boost::system::error_code end;
  readToEnd(fourth, &end);
  EXPECT_TRUE(end == asio::error::connection_reset || end == asio::error::eof) << end.message();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(logged.ends_with("turning away connections to the tunnel port: 3 tunnels are open or still ending\n"))
      << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_EQ(relay->dials(), 3);

  // Once they have finished, there is room again.
  std::this_thread::sleep_for(3s);
  auto fifth = connect();
  EXPECT_EQ(roundTrip(fifth, "five"), "five");
  fifth.close();
  EXPECT_EQ(endings->waitFor(12s), 0);
  ASSERT_TRUE(run.get());
}

TEST_F(LinkTest, ConnectionsOfOtherUsersAreRefusedBeforeAnyRelayConnection) {
  struct Case {
    const char* name;
    Result<bool> verdict;
    const char* logged;
  };
  const Case cases[] = {
      {"another user's process", false, ": it belongs to another user\n"},
      {"an owner that cannot be found", fail("no such connection"), ": its owner is unknown: no such connection\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> checked{0};
    TcpTunnelParts p;
    p.idleGrace = 300ms;
    // The first connection of each run is the stranger's.
    p.admits = [&, verdict = c.verdict](tcp::socket&) -> Result<bool> { return checked++ == 0 ? verdict : true; };
    if (&c != cases) fresh();
    start(p);

    testing::internal::CaptureStderr();
    auto stranger = connect();
    boost::system::error_code end;
    readToEnd(stranger, &end);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(end == asio::error::connection_reset || end == asio::error::eof) << end.message();
    EXPECT_NE(logged.find("refused a connection to the tunnel port from 127.0.0.1:"), std::string::npos) << logged;
    EXPECT_TRUE(logged.ends_with(c.logged)) << logged;
    EXPECT_EQ(relay->dials(), 0) << "a stranger's connection reached the relay";

    // The user's own client is still served: the stranger took nothing away.
    auto own = connect();
    EXPECT_EQ(roundTrip(own, "mine"), "mine");
    EXPECT_EQ(relay->dials(), 1);
    own.close();
    EXPECT_EQ(endings->waitFor(5s), 0);
    ASSERT_TRUE(run.get());
  }
}

}  // namespace
}  // namespace hv::tunnel
