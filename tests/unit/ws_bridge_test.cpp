// The WebSocket bridge between a real loopback socket (the page's end) and an in-memory relay
// connection, with dial, notifications and the page server's watch replaced and the idle limit
// shortened.

#include "tunnel/ws_bridge.hpp"

#include <poll.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/write.hpp>

#include "notify/queue.hpp"
#include "relay/frame.hpp"
#include "support/memory_stream.hpp"
#include "support/ws_peer.hpp"

namespace hv::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace web;
using SteadyClock = std::chrono::steady_clock;
using test::WsBytes;

constexpr auto idleLimit = 1000ms;
constexpr auto idleCheck = 20ms;

// Hands the bridge a connection the test keeps, so it can be inspected after the bridge let go.
class BorrowedStream : public platform::Stream {
 public:
  explicit BorrowedStream(platform::Stream& inner) : inner_(inner) {}
  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_.read(buffer); }
  Result<> write(std::span<const std::uint8_t> data) override { return inner_.write(data); }
  Result<> writeMore(std::span<const std::uint8_t> data) override { return inner_.writeMore(data); }
  void setReadDeadline(platform::Clock::time_point deadline) override { inner_.setReadDeadline(deadline); }
  void setWriteDeadline(platform::Clock::time_point deadline) override { inner_.setWriteDeadline(deadline); }
  void clearDeadlines() override { inner_.clearDeadlines(); }
  void close() override { inner_.close(); }

 private:
  platform::Stream& inner_;
};

class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    auto [bridgeEnd, relayEnd] = test::memoryPipe();
    bridgeRelay = std::move(bridgeEnd);
    relay = std::move(relayEnd);

    environment.dial = [this]() -> Result<std::unique_ptr<relay::Connection>> {
      ++dials;
      if (dialFailure) return std::unexpected(*dialFailure);
      return std::make_unique<BorrowedStream>(*bridgeRelay);
    };
    // Notifications go through a queue as in the program, whose threads show the boxes; the queue
    // and the boxes are shared by ownership, as those threads may still run while the test ends.
    auto queue = std::make_shared<notify::NotificationQueue>(
        [boxes = boxes, dismissed = boxDismissed](std::span<const std::uint8_t> payload) {
          bool hold;
          {
            std::lock_guard lock(boxes->mutex);
            boxes->shown.push_back({relay::notificationFrame, WsBytes(payload.begin(), payload.end())});
            hold = boxes->hold;
            boxes->changed.notify_all();
          }
          if (hold) dismissed.wait();
        });
    environment.handleSpecialFrame = [boxes = boxes, queue](std::uint8_t type, std::span<const std::uint8_t> payload) {
      {
        std::lock_guard lock(boxes->mutex);
        boxes->handed.push_back(type);
      }
      queue->post(type, payload);
    };
    environment.course.requestStarted = [this] { note("requestStarted"); };
    environment.course.requestFailed = [this] { note("requestFailed"); };
    environment.course.pumpingStarted = [this] {
      note("pumpingStarted");
      pumping = true;
    };
    environment.course.pumpingEnded = [this] {
      note("pumpingEnded");
      {
        std::lock_guard lock(mutex);
        ends.push_back(SteadyClock::now());
      }
      changed.notify_all();
    };
    environment.settle = 0ms;
    environment.idleCheckEvery = idleCheck;
    environment.idleLimit = idleLimit;
  }

  void TearDown() override {
    if (holdingBoxes) dismissBoxes();
    boost::system::error_code ec;
    browser.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    if (server.joinable()) server.join();
  }

  // Serves one upgrade request on a fresh socket pair; `change` edits the page's request first.
  void start(std::function<void(Request&)> change = {}) {
    auto [serverEnd, clientEnd] = test::loopbackSocketPair();
    Request request = test::upgradeRequest("127.0.0.1:" + std::to_string(serverEnd.local_endpoint().port()));
    if (change) change(request);
    browser = std::move(clientEnd);
    writer = std::make_unique<test::FakeResponseWriter>(std::move(serverEnd));
    handler = std::make_unique<vncWSHandler>("tok123", environment);
    server = std::thread([this, request] { handler->ServeHTTP(*writer, request); });
  }

  // Starts and waits until the bridge pumps, having checked the 101 and the relay handshake.
  void startPumping() {
    start();
    ASSERT_THAT(test::readHttpHead(browser), testing::StartsWith("HTTP/1.1 101 "));
    auto handshake = relay::readFramed(*relay);
    ASSERT_TRUE(handshake.has_value()) << handshake.error().message;
    EXPECT_EQ(handshake->type, 0);
    EXPECT_EQ(handshake->payload, test::bytes("tok123"));
    auto limit = SteadyClock::now() + 5s;
    while (!pumping && SteadyClock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(pumping) << "the bridge never started pumping";
  }

  // A new bridge on new connections, for the next row of a table.
  void startAfresh() {
    TearDown();
    SetUp();
    {
      std::lock_guard lock(mutex);
      ends.clear();
      course.clear();
    }
    pumping = false;
    startPumping();
  }

  void note(const char* event) {
    std::lock_guard lock(mutex);
    course.push_back(event);
  }

  void browserSends(test::ClientFrame frame) {
    boost::asio::write(browser, boost::asio::buffer(test::encodeClientFrame(frame)));
  }
  void browserSendsBinary(std::string_view text) { browserSends({.opcode = 0x2, .payload = test::bytes(text)}); }

  void relaySends(std::uint8_t type, std::string_view payload) {
    ASSERT_TRUE(relay::writeFramed(*relay, type, test::bytes(payload)).has_value());
  }

  bool waitForEnd(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return !ends.empty(); });
  }
  bool waitForSpecials(std::size_t n) {
    std::unique_lock lock(boxes->mutex);
    return boxes->changed.wait_for(lock, 5s, [&] { return boxes->shown.size() >= n; });
  }
  std::size_t endCount() {
    std::lock_guard lock(mutex);
    return ends.size();
  }
  SteadyClock::time_point endTime() {
    std::lock_guard lock(mutex);
    return ends.at(0);
  }
  void holdBoxes() {
    holdingBoxes = true;
    std::lock_guard lock(boxes->mutex);
    boxes->hold = true;
  }

  void dismissBoxes() {
    if (!dismissed.exchange(true)) dismiss.set_value();
  }

  BridgeEnvironment environment;
  std::unique_ptr<test::MemoryStream> relay;  // the relay's end of the tunnel
  std::unique_ptr<test::MemoryStream> bridgeRelay;  // the bridge's end
  std::optional<Error> dialFailure;
  std::atomic<int> dials{0};
  std::atomic<bool> pumping{false};

  bool holdingBoxes = false;  // the boxes stay open until dismissBoxes()
  std::promise<void> dismiss;
  std::shared_future<void> boxDismissed = dismiss.get_future().share();
  std::atomic<bool> dismissed{false};

  std::mutex mutex;
  std::condition_variable changed;
  // The boxes the bridge asked for, in order, and whether they stay open until dismissBoxes().
  struct Boxes {
    std::mutex mutex;  // guards the fields below
    std::condition_variable changed;
    std::vector<std::pair<std::uint8_t, WsBytes>> shown;
    std::vector<std::uint8_t> handed;  // the frame types the bridge handed on, in order
    bool hold = false;
  };
  std::shared_ptr<Boxes> boxes = std::make_shared<Boxes>();
  std::vector<SteadyClock::time_point> ends;                      // guarded by mutex
  std::vector<std::string> course;                                // guarded by mutex

  boost::asio::io_context context;
  boost::asio::ip::tcp::socket browser{context};
  std::unique_ptr<test::FakeResponseWriter> writer;
  std::unique_ptr<vncWSHandler> handler;
  std::thread server;
};

TEST_F(Bridge, CarriesOneMessageAsOneFrameEachWay) {
  startPumping();
  browserSendsBinary("first");
  browserSendsBinary("second");
  browserSends({.opcode = 0x1, .payload = test::bytes("text is dropped")});
  browserSends({.opcode = 0x2, .payload = {}});
  browserSends({.fin = false, .opcode = 0x2, .payload = test::bytes("frag")});
  browserSends({.fin = true, .opcode = 0x0, .payload = test::bytes("mented")});
  for (std::string_view expected : {"first", "second", "fragmented"}) {
    auto frame = relay::readFramed(*relay);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->type, 0);
    EXPECT_EQ(frame->payload, test::bytes(expected));
  }

  relaySends(0, "");  // empty data carries nothing
  relaySends(0, "screen");
  relaySends(0, std::string(65535, 'x'));
  auto first = test::readServerFrame(browser);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->opcode, wsOpcode::binary);
  EXPECT_TRUE(first->fin);
  EXPECT_EQ(first->payload, test::bytes("screen"));
  auto second = test::readServerFrame(browser);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->payload.size(), 65535u);
  EXPECT_EQ(endCount(), 0u);
}

// Messages that reach the bridge together leave in one write, still one frame per message; what
// carries no data is dropped on the way and a ping is answered as usual.
TEST_F(Bridge, MessagesThatArriveTogetherLeaveInOneWriteEachItsOwnFrame) {
  startPumping();
  std::size_t handshakeWrites = bridgeRelay->writes().size();
  const WsBytes large(10240, 0x42);
  const test::ClientFrame together[] = {
      {.opcode = 0x2, .payload = test::bytes("first")},
      {.opcode = 0x9, .payload = test::bytes("are you there")},
      {.opcode = 0x1, .payload = test::bytes("text is dropped")},
      {.opcode = 0x2, .payload = large},
      {.opcode = 0x2, .payload = {}},
      {.fin = false, .opcode = 0x2, .payload = test::bytes("frag")},
      {.fin = true, .opcode = 0x0, .payload = test::bytes("mented")},
  };
  WsBytes wire;
  for (const auto& frame : together) {
    WsBytes encoded = test::encodeClientFrame(frame);
    wire.insert(wire.end(), encoded.begin(), encoded.end());
  }
  boost::asio::write(browser, boost::asio::buffer(wire));

  for (const WsBytes& expected : {test::bytes("first"), large, test::bytes("fragmented")}) {
    auto frame = relay::readFramed(*relay);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->type, 0);
    EXPECT_EQ(frame->payload, expected);
  }
  auto pong = test::readServerFrame(browser);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->opcode, wsOpcode::pong);
  EXPECT_EQ(pong->payload, test::bytes("are you there"));

  auto writes = bridgeRelay->writes();
  writes.erase(writes.begin(), writes.begin() + static_cast<std::ptrdiff_t>(handshakeWrites));
  ASSERT_EQ(writes.size(), 6u);  // a header and a payload per frame
  for (std::size_t i = 0; i + 1 < writes.size(); ++i) EXPECT_TRUE(writes[i].more) << "piece " << i;
  EXPECT_FALSE(writes.back().more);
  EXPECT_EQ(endCount(), 0u);
}

// The page's end behind its last messages: those messages reach the relay before the bridge ends,
// and a message too large for a frame still ends it without a piece of itself reaching the relay.
TEST_F(Bridge, MessagesBeforeAnEndInTheSameArrivalStillReachTheRelay) {
  struct Case {
    const char* name;
    test::ClientFrame last;
  };
  const Case cases[] = {
      {"a close", {.opcode = 0x8, .payload = test::closePayload(1000)}},
      {"a message too large", {.opcode = 0x2, .payload = WsBytes(65536, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    WsBytes wire;
    for (const test::ClientFrame& frame : {test::ClientFrame{.opcode = 0x2, .payload = test::bytes("one")},
                                           test::ClientFrame{.opcode = 0x2, .payload = test::bytes("two")}, c.last}) {
      WsBytes encoded = test::encodeClientFrame(frame);
      wire.insert(wire.end(), encoded.begin(), encoded.end());
    }
    boost::asio::write(browser, boost::asio::buffer(wire));
    ASSERT_TRUE(waitForEnd());
    server.join();
    for (std::string_view expected : {"one", "two"}) {
      auto frame = relay::readFramed(*relay);
      ASSERT_TRUE(frame.has_value());
      EXPECT_EQ(frame->payload, test::bytes(expected));
    }
    auto after = relay::readFramed(*relay);
    EXPECT_FALSE(after.has_value()) << "a piece of the last message reached the relay";
  }
}

// The box waits for the user on a thread of the queue's; the screen goes on meanwhile, both ways.
TEST_F(Bridge, NotificationShowsItsBoxWhileTheScreenGoesOn) {
  holdBoxes();
  startPumping();
  relaySends(1, R"({"title":"T","message":"M"})");
  relaySends(0, "after the notice");
  ASSERT_TRUE(waitForSpecials(1));
  pollfd screen{browser.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&screen, 1, 5000), 1) << "the screen waited for the box";
  auto frame = test::readServerFrame(browser);
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ(frame->payload, test::bytes("after the notice"));
  browserSendsBinary("typing");
  auto typed = relay::readFramed(*relay);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->payload, test::bytes("typing"));

  std::lock_guard lock(boxes->mutex);
  ASSERT_EQ(boxes->shown.size(), 1u);
  EXPECT_EQ(boxes->shown[0].second, test::bytes(R"({"title":"T","message":"M"})"));
}

// Frames of types the program does not know carry nothing for the user: they are dropped on the
// pump, with nothing started or kept for them, and the data behind them goes on.
TEST_F(Bridge, OtherFrameTypesAreDroppedOnThePump) {
  startPumping();
  for (std::uint8_t type : {2, 3, 127, 255}) {
    relaySends(type, "");
    relaySends(type, R"({"title":"T","message":"M"})");
  }
  relaySends(0, "data");
  auto frame = test::readServerFrame(browser);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->payload, test::bytes("data"));
  std::lock_guard lock(boxes->mutex);
  EXPECT_THAT(boxes->handed, testing::IsEmpty());
  EXPECT_THAT(boxes->shown, testing::IsEmpty());
}

TEST_F(Bridge, PageClosingEndsTheBridge) {
  startPumping();
  browserSends({.opcode = 0x8, .payload = test::closePayload(1001)});
  auto echo = test::readServerFrame(browser);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->opcode, wsOpcode::close);
  EXPECT_EQ(echo->payload, test::closePayload(1001));
  ASSERT_TRUE(waitForEnd());
  server.join();
  EXPECT_EQ(endCount(), 1u);
  EXPECT_GT(bridgeRelay->closeCount(), 0);
  std::lock_guard lock(mutex);
  EXPECT_THAT(course, testing::ElementsAre("requestStarted", "pumpingStarted", "pumpingEnded"));
}

TEST_F(Bridge, PageDroppingTheConnectionEndsTheBridgeAndClosesTheRelay) {
  startPumping();
  browser.close();
  ASSERT_TRUE(waitForEnd());
  // The relay sees the tunnel end.
  auto frame = relay::readFramed(*relay);
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().kind, ErrorKind::endOfStream);
}

// The page learns from the close's code whether the relay ended the tunnel or was cut off, and the
// bridge waits for the page's answer before it drops the connection.
TEST_F(Bridge, RelayEndingClosesThePageWithACodeThatTellsHow) {
  struct Case {
    const char* name;
    std::function<void(test::MemoryStream&)> end;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"an end between frames", [](test::MemoryStream& relay) { relay.close(); }, wsCloseCode::normal},
      {"a cut inside a frame",
       [](test::MemoryStream& relay) {
         relay.write(std::vector<std::uint8_t>{0, 0, 9, 'p', 'a'});
         relay.close();
       },
       wsCloseCode::internalError},
      {"a reset",
       [this](test::MemoryStream&) { bridgeRelay->failReadsWith(Error{"connection reset by peer"}); },
       wsCloseCode::internalError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startAfresh();
    c.end(*relay);
    auto close = test::readServerFrame(browser);
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->opcode, wsOpcode::close);
    EXPECT_EQ(close->payload, test::closePayload(c.code));
    EXPECT_EQ(endCount(), 0u) << "the bridge ended before the page answered its close";
    browserSends({.opcode = 0x8, .payload = test::closePayload(c.code)});
    ASSERT_TRUE(waitForEnd());
    server.join();
    EXPECT_FALSE(test::readServerFrame(browser).has_value()) << "a second close or more data followed";
  }
}

TEST_F(Bridge, MessageTooLargeForOneFrameEndsTheBridge) {
  startPumping();
  browserSends({.opcode = 0x2, .payload = WsBytes(65536, 1)});
  ASSERT_TRUE(waitForEnd());
  server.join();
  auto frame = relay::readFramed(*relay);
  EXPECT_FALSE(frame.has_value()) << "a piece of the message reached the relay";
}

TEST_F(Bridge, IdlePageEndsAfterTheLimit) {
  // Taken before the bridge starts its own idle clock, so that the lower bound holds however late
  // this thread sees it pumping.
  auto pumpingSince = SteadyClock::now();
  startPumping();
  auto close = test::readServerFrame(browser);
  ASSERT_TRUE(close.has_value());
  EXPECT_EQ(close->payload, test::closePayload(wsCloseCode::normal));
  browserSends({.opcode = 0x8, .payload = test::closePayload(wsCloseCode::normal)});
  ASSERT_TRUE(waitForEnd());
  auto idle = endTime() - pumpingSince;
  EXPECT_GE(idle, idleLimit);
  EXPECT_LT(idle, idleLimit + 2s);
  server.join();
  EXPECT_EQ(endCount(), 1u);
}

TEST_F(Bridge, DataEitherWayKeepsItAliveButTextDoesNot) {
  startPumping();
  auto until = SteadyClock::now() + 3 * idleLimit;
  for (bool fromPage = true; SteadyClock::now() < until; fromPage = !fromPage) {
    if (fromPage) {
      browserSendsBinary("key");
      ASSERT_TRUE(relay::readFramed(*relay).has_value());
    } else {
      relaySends(0, "pixels");
      ASSERT_TRUE(test::readServerFrame(browser).has_value());
    }
    std::this_thread::sleep_for(idleLimit / 8);
  }
  EXPECT_EQ(endCount(), 0u);

  auto lastData = SteadyClock::now();
  browserSendsBinary("last");
  ASSERT_TRUE(relay::readFramed(*relay).has_value());
  // Text and control frames count for nothing.
  while (endCount() == 0 && SteadyClock::now() < lastData + 5s) {
    browserSends({.opcode = 0x1, .payload = test::bytes("chatter")});
    browserSends({.opcode = 0x9, .payload = test::bytes("ping")});
    std::this_thread::sleep_for(idleLimit / 8);
  }
  ASSERT_TRUE(waitForEnd());
  EXPECT_GE(endTime() - lastData, idleLimit);
}

TEST_F(Bridge, IdleLimitEndsTheBridgeEvenWithABoxOpen) {
  holdBoxes();
  startPumping();
  relaySends(1, R"({"title":"T"})");
  ASSERT_TRUE(waitForSpecials(1));
  auto since = SteadyClock::now();
  ASSERT_TRUE(waitForEnd());
  EXPECT_LT(endTime() - since, idleLimit + 2s);
  // The bridge's request returns with the box still open: the link's end never waits for the user.
  auto served = std::async(std::launch::async, [&] { server.join(); });
  EXPECT_EQ(served.wait_for(2s), std::future_status::ready) << "the bridge waited for the box";
  dismissBoxes();
}

// A page that upgrades and then never reads while the relay keeps sending: the bridge's writes to
// it stall, and the bridge ends as an idle one does, within the idle limit and the close's bound.
TEST_F(Bridge, APageThatStopsReadingEndsWithinTheIdleLimit) {
  startPumping();
  auto since = SteadyClock::now();
  // Far more than the loopback connection's buffers hold.
  for (int i = 0; i < 400; ++i) relaySends(0, std::string(60000, 'p'));
  ASSERT_TRUE(waitForEnd(idleLimit + 10s)) << "the bridge waits on the page for good";
  EXPECT_LT(endTime() - since, idleLimit + 2500ms);
  auto served = std::async(std::launch::async, [&] { server.join(); });
  EXPECT_EQ(served.wait_for(2s), std::future_status::ready) << "the bridge's request outlived its end";
}

TEST_F(Bridge, RequestFromARebindingNameIsRefusedWithoutDialling) {
  start([](Request& request) {
    std::string port = std::string(request[http::field::host]).substr(10);
    request.set(http::field::host, "evil.example:" + port);
    request.set(http::field::origin, "http://evil.example:" + port);
  });
  server.join();
  ASSERT_EQ(writer->sent.size(), 1u);
  EXPECT_EQ(writer->sent[0].result(), http::status::forbidden);
  EXPECT_EQ(dials, 0);
  EXPECT_EQ(endCount(), 0u);
}

TEST_F(Bridge, DialFailureDropsTheWebSocketAsAFailedRequest) {
  dialFailure = Error{"unable to connect"};
  start();
  server.join();
  EXPECT_THAT(test::readHttpHead(browser), testing::StartsWith("HTTP/1.1 101 "));
  EXPECT_FALSE(test::readServerFrame(browser).has_value());
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(endCount(), 0u);
  EXPECT_FALSE(pumping);
  std::lock_guard lock(mutex);
  EXPECT_THAT(course, testing::ElementsAre("requestStarted", "requestFailed"));
}

TEST_F(Bridge, HandshakeFailureClosesBothEnds) {
  bridgeRelay->failWritesWith(Error{"broken pipe"});
  start();
  server.join();
  EXPECT_THAT(test::readHttpHead(browser), testing::StartsWith("HTTP/1.1 101 "));
  EXPECT_FALSE(test::readServerFrame(browser).has_value());
  EXPECT_GT(bridgeRelay->closeCount(), 0);
  EXPECT_EQ(endCount(), 0u);
  EXPECT_FALSE(pumping);
}

}  // namespace
}  // namespace hv::tunnel
