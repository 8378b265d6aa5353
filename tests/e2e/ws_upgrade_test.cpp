// A VNC link's WebSocket route in the built program, spoken to over loopback as a page (or an
// attacker's page) would: refusals leave the relay untouched, and an accepted WebSocket is bridged
// through the relay stand-in (to its echo service) until the page closes it.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "e2e/tunnel_link.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/relay_standin.hpp"
#include "support/ws_peer.hpp"

namespace hv::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class VncLink : public testing::Test {
 protected:
  // The relay as this test wants it.
  virtual StandinConfig standinConfig() { return StandinConfig{.tokens = {"ws-token=vnc,target=echo"}}; }

  void SetUp() override {
    relay = std::make_unique<RelayStandin>(standinConfig());
    ASSERT_TRUE(relay->start());
    // The desktop's URL handler, played: it only notes the address the program opens.
    writeScript(dir.path() + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + dir.path() + "/opened'\n");
    Environment env = relay->handlerEnvironment();
    env.pathFirst.push_back(dir.path());
    // A notification lock of this test's own, whatever else runs on the machine.
    env.set["XDG_RUNTIME_DIR"] = dir.path();
    ASSERT_TRUE(handler.start(handlerExe(), {"hv://ws-token"}, env, dir.path() + "/handler.log"));
    for (int i = 0; i < 500 && port == 0; ++i) {
      std::ifstream opened(dir.path() + "/opened");
      std::string url;
      if (opened && std::getline(opened, url) && url.starts_with("http://127.0.0.1:"))
        port = std::stoi(url.substr(17));
      else
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(port, 0) << "the program never opened the page";
  }

  void TearDown() override {
    if (handler.running()) handler.stop();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  tcp::socket connect() {
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    return socket;
  }

  TempDir dir{"hv-ws"};
  std::unique_ptr<RelayStandin> relay;
  Child handler;
  int port = 0;
  asio::io_context io;
};

TEST_F(VncLink, ForeignNamesAndEarlyBytesGetNoTunnel) {
  std::string evil = "evil.example:" + std::to_string(port);
  struct Case {
    std::string name;
    std::string request;
    std::string answer;  // the status line's start; empty: no answer at all
  };
  for (const auto& c : std::vector<Case>{
           {"a rebinding name, Origin to match", upgradeRequestText(evil, "http://" + evil), "HTTP/1.1 403 "},
           {"another site's page", upgradeRequestText(host(), "http://evil.example"), "HTTP/1.1 403 "},
           {"bytes sent before the answer", upgradeRequestText(host(), "http://" + host()) + "\x82\x80\x01\x02\x03\x04", ""},
       }) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = connect();
    asio::write(socket, asio::buffer(c.request));
    std::string head = readHttpHead(socket);
    if (c.answer.empty()) {
      EXPECT_EQ(head, "");
    } else {
      EXPECT_THAT(head, testing::StartsWith(c.answer));
      EXPECT_THAT(head, testing::HasSubstr("Sec-Websocket-Version: 13\r\n"));
    }
  }
  EXPECT_EQ(relay->settledCount("primary tunnel"), 0u) << "a refused request reached the relay";
  EXPECT_EQ(relay->settledCount("fallback tunnel"), 0u);
  EXPECT_TRUE(handler.running());
}

// A message announced far past what one relay frame carries, its bytes then sent slowly: the
// bridge refuses it from the header alone, with a 1009 close, and never holds its bytes.
TEST_F(VncLink, AMessageAnnouncedPastTheLimitEndsTheBridgeFromItsHeader) {
  tcp::socket socket = connect();
  asio::write(socket, asio::buffer(upgradeRequestText(host(), "http://" + host())));
  ASSERT_THAT(readHttpHead(socket), testing::StartsWith("HTTP/1.1 101 "));
  ASSERT_TRUE(relay->waitFor("primary tunnel token=ws-token"));

  WsBytes header = encodeClientFrame(
      {.opcode = 0x2, .payload = {}, .lengthForm = LengthForm::with64, .claimedLength = std::uint64_t{1} << 30});
  asio::write(socket, asio::buffer(header));
  std::atomic<std::size_t> trickled{0};
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    std::vector<std::uint8_t> piece(1000, 0x5a);
    while (!answered && trickled < 70000) {
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(piece), ec);
      if (ec) return;
      trickled += piece.size();
      std::this_thread::sleep_for(5ms);
    }
  });
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto close = readServerFrame(socket);
  std::size_t sentBeforeClose = trickled;
  answered = true;
  trickle.join();
  ASSERT_TRUE(close.has_value()) << close.error().message;
  EXPECT_EQ(close->opcode, 0x8);
  EXPECT_EQ(close->payload, closePayload(1009));
  EXPECT_LT(sentBeforeClose, 70000u);
}

TEST_F(VncLink, PageIsBridgedToTheRelayUntilItCloses) {
  tcp::socket socket = connect();
  asio::write(socket, asio::buffer(upgradeRequestText(host(), "http://" + host())));
  ASSERT_THAT(readHttpHead(socket), testing::StartsWith("HTTP/1.1 101 "));
  ASSERT_TRUE(relay->waitFor("primary tunnel token=ws-token"));

  // The echo service answers each frame with the same bytes: one message there, one back.
  for (std::string text : {std::string("hello"), std::string(10 * 1024, 'v')}) {
    asio::write(socket, asio::buffer(encodeClientFrame({.opcode = 0x2, .payload = WsBytes(text.begin(), text.end())})));
    auto back = readServerFrame(socket);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->opcode, 0x2);
    EXPECT_EQ(std::string(back->payload.begin(), back->payload.end()), text);
  }

  asio::write(socket, asio::buffer(encodeClientFrame({.opcode = 0x8, .payload = closePayload(1001)})));
  auto status = handler.waitExit(10s);
  ASSERT_TRUE(status.has_value()) << "the program still runs after the page closed its WebSocket";
  EXPECT_EQ(*status, 0);
}

// Behind the relay, a VNC server that sends its screen as fast as it is taken, until its
// connection ends.
class VncLinkToABusyScreen : public VncLink {
 protected:
  StandinConfig standinConfig() override { return StandinConfig{.tokens = {"ws-token=vnc,target=" + screen.target()}}; }
  // The relay's end ends the screen's connection, so that its thread can be joined.
  void TearDown() override {
    VncLink::TearDown();
    relay->stop();
  }

  OneShotService screen{[](tcp::socket& socket) {
    std::vector<std::uint8_t> pixels(64 * 1024, 0x3c);
    boost::system::error_code ec;
    while (!ec) asio::write(socket, asio::buffer(pixels), ec);
  }};
};

// A page that upgrades and then never reads: the bridge's writes to it stall with the screen's
// bytes, nothing passes any more, and the program ends within the idle limit (60 s), the watchdog's
// period (5 s), the bridge's close (1 s) and the link's wait after its last bridge (5 s), with 9 s
// of margin: 80 s from the upgrade. It used to wait for the page for good.
TEST_F(VncLinkToABusyScreen, APageThatStopsReadingEndsTheLinkWithinTheIdleLimit) {
  tcp::socket socket = connect();
  asio::write(socket, asio::buffer(upgradeRequestText(host(), "http://" + host())));
  ASSERT_THAT(readHttpHead(socket), testing::StartsWith("HTTP/1.1 101 "));
  auto upgraded = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay->waitFor("primary tunnel token=ws-token"));

  auto status = handler.waitExit(
      std::chrono::duration_cast<std::chrono::milliseconds>(80s - (std::chrono::steady_clock::now() - upgraded)));
  ASSERT_TRUE(status.has_value()) << "the program still waits for a page that stopped reading: "
                                  << readFile(dir.path() + "/handler.log").value_or("");
  EXPECT_EQ(*status, 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - upgraded);
  RecordProperty("stalled_page_end_ms", static_cast<int>(took.count()));
}

// The relay slips a notification in after the page's first message has come back.
class VncLinkWithNotice : public VncLink {
 protected:
  StandinConfig standinConfig() override {
    StandinConfig config = VncLink::standinConfig();
    config.injections = {
        "primary:to=5:1:{\"level\":\"Warning\",\"title\":\"Relay notice\",\"message\":\"Back at noon\"}"};
    return config;
  }
};

TEST_F(VncLinkWithNotice, NotificationShowsItsBoxAndTheBridgeGoesOn) {
  tcp::socket socket = connect();
  asio::write(socket, asio::buffer(upgradeRequestText(host(), "http://" + host())));
  ASSERT_THAT(readHttpHead(socket), testing::StartsWith("HTTP/1.1 101 "));
  ASSERT_TRUE(relay->waitFor("primary tunnel token=ws-token"));

  for (std::string text : {std::string("hello"), std::string("after the notice")}) {
    asio::write(socket, asio::buffer(encodeClientFrame({.opcode = 0x2, .payload = WsBytes(text.begin(), text.end())})));
    auto back = readServerFrame(socket);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(std::string(back->payload.begin(), back->payload.end()), text);
  }
  EXPECT_TRUE(relay->waitFor("primary inject type=1"));

  // Headless, the box is its one line on standard error, with the warning kind.
  std::string log;
  for (int i = 0; i < 250 && log.find("warning: Relay notice: Back at noon\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream in(dir.path() + "/handler.log");
    log.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_THAT(log, testing::HasSubstr("warning: Relay notice: Back at noon\n"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/halvora.notify.lock"));

  asio::write(socket, asio::buffer(encodeClientFrame({.opcode = 0x8, .payload = closePayload(1001)})));
  auto status = handler.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace hv::test
