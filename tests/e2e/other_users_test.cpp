// Another user's processes on the same machine and a running link: a client started as another user
// (nobody, through setpriv) finds the loopback port and tries it. It is turned away, by the tunnel
// port and by the noVNC server alike, and the relay never hears of it; the user's own client is
// served afterwards. The token stays out of what other users can read in /proc.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/tunnel_link.hpp"

namespace hv::test {
namespace {

// Connects to 127.0.0.1:PORT, sends PAYLOAD and says how the far end took it, in one word and
// the first line of any answer: "answered ...", "closed" (an end or a reset, with nothing said),
// "silent" (nothing within five seconds) or "refused" (nobody listens).
constexpr const char* probeScript = R"(
import socket, sys
try:
    s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5)
except ConnectionRefusedError:
    print('refused'); sys.exit()
except ConnectionResetError:
    # Accepted and reset before the connect call had returned.
    print('closed'); sys.exit()
try:
    s.sendall(sys.argv[2].encode())
    data = s.recv(65536)
    print('answered ' + data.split(b'\r\n')[0].decode('latin-1') if data else 'closed')
except (ConnectionResetError, BrokenPipeError):
    print('closed')
except socket.timeout:
    print('silent')
)";

// Runs the probe as the user nobody, with no group of ours. The system's own Python: one on our
// search path may live where nobody cannot reach.
std::string probeAsAnotherUser(int port, const std::string& payload) {
  Environment env;
  env.workingDir = "/";
  RunResult probe = run("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-I", "-c",
                                    probeScript, std::to_string(port), payload},
                        env, 20s);
  if (probe.status != 0) return "probe failed (" + std::to_string(probe.status) + "): " + probe.err;
  return probe.out.substr(0, probe.out.find('\n'));
}

// Up to `size` bytes from `socket`, as many as arrive within `limit`: a client that was never
// served must not hang the test.
std::string readWithin(tcp::socket& socket, std::size_t size, std::chrono::milliseconds limit) {
  std::string got;
  for (auto until = Clock::now() + limit; got.size() < size;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd ready{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    char piece[4096];
    ssize_t n = ::recv(socket.native_handle(), piece, std::min(sizeof piece, size - got.size()), 0);
    if (n <= 0) break;
    got.append(piece, static_cast<std::size_t>(n));
  }
  return got;
}

// The answer's head, up to the blank line, within `limit`.
std::string readHeadWithin(tcp::socket& socket, std::chrono::milliseconds limit) {
  std::string head;
  for (auto until = Clock::now() + limit; head.find("\r\n\r\n") == std::string::npos && Clock::now() < until;) {
    std::string more = readWithin(socket, 1, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (more.empty()) break;
    head += more;
  }
  return head;
}

testing::AssertionResult connectTo(tcp::socket& socket, int port) {
  boost::system::error_code ec;
  socket.connect(loopback(port), ec);
  if (ec) return testing::AssertionFailure() << "connect to port " << port << ": " << ec.message();
  return testing::AssertionSuccess();
}

// What any local user may read of the program: its command line, NULs shown as blanks.
std::string commandLine(const Child& program) {
  std::string text = readFile("/proc/" + std::to_string(program.pid()) + "/cmdline").value_or("");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

class OtherUsers : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "running a client as another user takes root";
  }

  // How many relay connections have been made so far, the link's own query among them.
  std::size_t relayConnections() {
    return link.relay().settledCount("primary accept") + link.relay().settledCount("fallback accept");
  }

  TunnelLink link;
};

TEST_F(OtherUsers, TunnelPortTurnsThemAwayAndServesTheUsersOwnClient) {
  const std::string token = "tunnel-secret-4f91c2";
  ASSERT_TRUE(link.start({.tokens = {token + "=telnet,target=echo"}}, token));
  auto port = link.openedPort();
  ASSERT_TRUE(port) << link.log();
  EXPECT_THAT(commandLine(link.handler()), testing::Not(testing::HasSubstr(token)));
  std::size_t before = relayConnections();

  // Twice: being turned away once leaves the port waiting for the next client.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(probeAsAnotherUser(*port, "not yours\n"), "closed") << "attempt " << attempt;
  }
  EXPECT_EQ(relayConnections(), before) << "another user's client reached the relay";
  EXPECT_EQ(link.relay().settledCount("primary tunnel"), 0u);
  ASSERT_TRUE(link.handler().running()) << link.log();

  asio::io_context io;
  tcp::socket mine(io);
  ASSERT_TRUE(connectTo(mine, *port)) << link.log();
  asio::write(mine, asio::buffer(std::string("mine")));
  EXPECT_EQ(readWithin(mine, 4, 10s), "mine") << "the user's own client was not served: " << link.log();
  EXPECT_TRUE(link.relay().waitFor("primary tunnel token=" + token));
  EXPECT_THAT(commandLine(link.handler()), testing::Not(testing::HasSubstr(token)));

  // While the user's own tunnel runs, the port still turns the other user away.
  EXPECT_EQ(probeAsAnotherUser(*port, "still not yours\n"), "closed");
  EXPECT_EQ(link.relay().settledCount("primary tunnel"), 1u) << "another user's client reached the relay";

  mine.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

TEST_F(OtherUsers, NoVncServerTurnsThemAwayFromPagesAndWebSocketAndServesTheUsersOwnPage) {
  const std::string token = "vnc-secret-8d03e7";
  ASSERT_TRUE(link.start({.tokens = {token + "=vnc,target=echo"}}, token));
  auto port = link.openedPort();
  ASSERT_TRUE(port) << link.log();
  EXPECT_THAT(commandLine(link.handler()), testing::Not(testing::HasSubstr(token)));
  std::string host = "127.0.0.1:" + std::to_string(*port);
  auto upgrade = [&](const std::string& extra) {
    return "GET /websockify HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  };
  std::size_t before = relayConnections();

  struct Request {
    const char* name;
    std::string text;
  };
  std::vector<Request> requests{
      {"the start page", "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
      {"the noVNC page", "GET /novnc/vnc.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n"},
      {"a WebSocket without an Origin", upgrade("")},
      {"a WebSocket from the page's own origin", upgrade("Origin: http://" + host + "\r\n")},
  };
  for (const auto& request : requests) {
    EXPECT_EQ(probeAsAnotherUser(*port, request.text), "closed") << request.name;
  }
  EXPECT_EQ(relayConnections(), before) << "another user's request reached the relay";
  ASSERT_TRUE(link.handler().running()) << "the program ended: " << link.log();

  asio::io_context io;
  tcp::socket page(io);
  ASSERT_TRUE(connectTo(page, *port)) << link.log();
  asio::write(page, asio::buffer(requests[1].text));
  EXPECT_THAT(readHeadWithin(page, 10s), testing::StartsWith("HTTP/1.1 200 "));

  tcp::socket socket(io);
  ASSERT_TRUE(connectTo(socket, *port)) << link.log();
  asio::write(socket, asio::buffer(requests[3].text));
  EXPECT_THAT(readHeadWithin(socket, 10s), testing::StartsWith("HTTP/1.1 101 "));
  EXPECT_TRUE(link.relay().waitFor("primary tunnel token=" + token)) << link.log();
  EXPECT_THAT(commandLine(link.handler()), testing::Not(testing::HasSubstr(token)));

  // While the user's own session runs, the server still turns the other user away.
  EXPECT_EQ(probeAsAnotherUser(*port, requests[2].text), "closed");
  EXPECT_EQ(link.relay().settledCount("primary tunnel"), 1u) << "another user's request reached the relay";
  EXPECT_TRUE(link.handler().running()) << link.log();
}

// Three processes of another user hammer the tunnel port for two seconds: the log takes a few
// refusal lines a second and one summary of the rest, and the user's own client is served after.
constexpr const char* floodScript = R"(
import socket, sys, time
end = time.monotonic() + float(sys.argv[2])
connected = tried = 0
while time.monotonic() < end:
    tried += 1
    try:
        s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=1)
        connected += 1
        s.close()
    except OSError:
        # Reset before the connect call returned, or timed out: it may still have been refused.
        pass
print(connected, tried)
)";

TEST_F(OtherUsers, AFloodOfTheirConnectionsTakesAFewLogLinesAndASummary) {
  ASSERT_TRUE(link.start({.tokens = {"flood-secret=telnet,target=echo"}}, "flood-secret"));
  auto port = link.openedPort();
  ASSERT_TRUE(port) << link.log();
  auto started = Clock::now();
  std::vector<std::thread> floods;
  std::vector<long> connected(3, 0), tried(3, 0);
  for (int i = 0; i < 3; ++i) {
    floods.emplace_back([&, i] {
      Environment env;
      env.workingDir = "/";
      RunResult flood = run("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-I",
                                        "-c", floodScript, std::to_string(*port), "2"},
                            env, 30s);
      if (flood.status == 0) std::istringstream(flood.out) >> connected[i] >> tried[i];
    });
  }
  for (auto& flood : floods) flood.join();
  long total = connected[0] + connected[1] + connected[2];
  long attempts = tried[0] + tried[1] + tried[2];
  ASSERT_GT(total, 100) << "the flood hardly ran";
  ASSERT_TRUE(link.handler().running()) << link.log();

  // The summary is due ten seconds after the first refusal it counts; the user's own connection
  // then brings it out.
  std::this_thread::sleep_for(started + 11s - Clock::now());
  asio::io_context io;
  tcp::socket mine(io);
  ASSERT_TRUE(connectTo(mine, *port)) << link.log();
  asio::write(mine, asio::buffer(std::string("mine")));
  EXPECT_EQ(readWithin(mine, 4, 10s), "mine") << "the user's own client was not served: " << link.log();

  std::string log = link.log();
  std::size_t ownLines = 0;
  for (auto at = log.find("refused a connection"); at != std::string::npos; at = log.find("refused a connection", at + 1)) {
    ++ownLines;
  }
  // Five a second over about two seconds of flood.
  EXPECT_GE(ownLines, 5u) << log;
  EXPECT_LE(ownLines, 20u) << log;
  std::size_t summed = 0;
  for (auto at = log.find(" more connections of other users in the last 10 s"); at != std::string::npos;
       at = log.find(" more connections of other users in the last 10 s", at + 1)) {
    auto start = log.rfind("refused ", at) + 8;
    summed += std::stoul(log.substr(start, at - start));
  }
  // Every refusal is a line or counted in a summary.
  EXPECT_GE(ownLines + summed, static_cast<std::size_t>(total)) << log;
  EXPECT_LE(ownLines + summed, static_cast<std::size_t>(attempts)) << log;
  mine.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

// Without XDG_RUNTIME_DIR and TMPDIR, another user who made /tmp/halvora-<uid> first, open to all,
// takes nothing from the user: the lock lives under the user's home and notifications are shown.
TEST_F(OtherUsers, TheirDirectoryInTmpDoesNotSwitchOffNotifications) {
  const std::string planted = "/tmp/halvora-" + std::to_string(::geteuid());
  if (std::filesystem::exists(planted)) GTEST_SKIP() << planted << " exists already";
  Environment asNobody;
  asNobody.workingDir = "/";
  RunResult made = run("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c",
                                   "mkdir -m 0777 " + planted + " && chmod 0777 " + planted},
                       asNobody, 10s);
  ASSERT_EQ(made.status, 0) << made.err;
  struct Removed {
    std::string path;
    ~Removed() { std::filesystem::remove_all(path); }
  } removed{planted};

  Environment env;
  env.unset = {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_STATE_HOME", "DISPLAY", "WAYLAND_DISPLAY"};
  env.set["HOME"] = link.dir.path();
  ASSERT_TRUE(link.start({.tokens = {"note-secret=telnet,target=echo"},
                          .injections = {"primary:to=4:1:{\"title\":\"Relay notice\",\"message\":\"Shown\"}"}},
                         "note-secret", env));
  asio::io_context io;
  tcp::socket mine(io);
  auto port = link.openedPort();
  ASSERT_TRUE(port) << link.log();
  ASSERT_TRUE(connectTo(mine, *port)) << link.log();
  asio::write(mine, asio::buffer(std::string("ping")));
  EXPECT_EQ(readWithin(mine, 4, 10s), "ping");
  for (int i = 0; i < 250 && link.log().find("information: Relay notice: Shown\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(link.log().find("information: Relay notice: Shown\n"), std::string::npos) << link.log();
  EXPECT_TRUE(std::filesystem::exists(link.dir.path() + "/.local/state/hv-handler/halvora.notify.lock"));
  mine.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

}  // namespace
}  // namespace hv::test
