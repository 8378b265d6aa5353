// Another user's processes on the same machine and a running link: a client started as another user
// (nobody, through setpriv) finds the loopback port and tries it. It is turned away, by the tunnel
// port and by the noVNC server alike, and the relay never hears of it; the user's own client is
// served afterwards. The token stays out of what other users can read in /proc.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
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

// Processes of another user hammer a port for a few seconds. Each says how many connections got
// through to a close, how many it tried, and when it began on the monotonic clock, which is the
// steady clock's here.
constexpr const char* floodScript = R"(
import socket, sys, time
began = time.monotonic()
end = began + float(sys.argv[2])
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
print(connected, tried, int(began * 1e9))
)";

// What a flood of `processes` processes of another user made of the port for `seconds`: the
// connections that got through to a close (each refused by the program), and all tried.
struct Flood {
  long connected = 0;
  long tried = 0;
  Clock::time_point began = Clock::time_point::max();  // the first process's start
};

Flood floodAsAnotherUser(int port, int processes, int seconds) {
  std::vector<std::thread> floods;
  std::vector<Flood> each(static_cast<std::size_t>(processes));
  for (auto& one : each) {
    floods.emplace_back([&one, port, seconds] {
      Environment env;
      env.workingDir = "/";
      RunResult flood = run("setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/python3", "-I",
                                        "-c", floodScript, std::to_string(port), std::to_string(seconds)},
                            env, 30s);
      long long began = 0;
      if (flood.status == 0 && std::istringstream(flood.out) >> one.connected >> one.tried >> began) {
        one.began = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(began)));
      }
    });
  }
  for (auto& flood : floods) flood.join();
  Flood total;
  for (const auto& one : each) {
    total.connected += one.connected;
    total.tried += one.tried;
    total.began = std::min(total.began, one.began);
  }
  return total;
}

// Waits until `log` holds a summary line of refusals, or `until` has passed; when it came.
std::optional<Clock::time_point> awaitSummary(const std::function<std::string()>& log, Clock::time_point until) {
  for (;; std::this_thread::sleep_for(20ms)) {
    if (log().find(" more connections of other users in the last ") != std::string::npos) return Clock::now();
    if (Clock::now() >= until) return std::nullopt;
  }
}

// The refusal lines of a log: those of one refusal each, and the summaries with their counts and
// the spans they name in seconds.
struct RefusalLines {
  std::size_t own = 0;
  std::size_t summed = 0;
  std::vector<int> spans;
};

RefusalLines refusalLines(const std::string& log) {
  RefusalLines lines;
  for (auto at = log.find("refused a connection"); at != std::string::npos; at = log.find("refused a connection", at + 1)) {
    ++lines.own;
  }
  const std::string summary = " more connections of other users in the last ";
  for (auto at = log.find(summary); at != std::string::npos; at = log.find(summary, at + 1)) {
    auto start = log.rfind("refused ", at) + 8;
    lines.summed += std::stoul(log.substr(start, at - start));
    lines.spans.push_back(std::stoi(log.substr(at + summary.size())));
  }
  return lines;
}

TEST_F(OtherUsers, AFloodOfTheirConnectionsTakesAFewLogLinesAndASummary) {
  ASSERT_TRUE(link.start({.tokens = {"flood-secret=telnet,target=echo"}}, "flood-secret"));
  auto port = link.openedPort();
  ASSERT_TRUE(port) << link.log();
  Flood flood = floodAsAnotherUser(*port, 3, 2);
  ASSERT_GT(flood.connected, 100) << "the flood hardly ran";
  ASSERT_TRUE(link.handler().running()) << link.log();

  // The summary is due ten seconds after the first refusal it counts.
  awaitSummary([&] { return link.log(); }, flood.began + 13s);
  asio::io_context io;
  tcp::socket mine(io);
  ASSERT_TRUE(connectTo(mine, *port)) << link.log();
  asio::write(mine, asio::buffer(std::string("mine")));
  EXPECT_EQ(readWithin(mine, 4, 10s), "mine") << "the user's own client was not served: " << link.log();

  std::string log = link.log();
  RefusalLines lines = refusalLines(log);
  // Five a second over about two seconds of flood.
  EXPECT_GE(lines.own, 5u) << log;
  EXPECT_LE(lines.own, 20u) << log;
  EXPECT_EQ(lines.spans, std::vector<int>{10}) << log;
  // Every refusal is a line or counted in a summary.
  EXPECT_GE(lines.own + lines.summed, static_cast<std::size_t>(flood.connected)) << log;
  EXPECT_LE(lines.own + lines.summed, static_cast<std::size_t>(flood.tried)) << log;
  mine.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

// A flood of theirs that no connection follows, on either port: the summary of the refusals left
// out comes by itself within ten seconds of the first of them (and a margin of 3 s), naming the
// span it covers. It used to wait for the next connection, which never came.
TEST_F(OtherUsers, AFloodThatNothingFollowsIsSummedUpWithinTenSeconds) {
  struct Case {
    const char* port;
    const char* protocol;
  };
  for (const Case c : {Case{"the tunnel port", "telnet"}, Case{"the noVNC page's port", "vnc"}}) {
    SCOPED_TRACE(c.port);
    TunnelLink guarded;
    ASSERT_TRUE(guarded.start({.tokens = {std::string("quiet-secret=") + c.protocol + ",target=echo"}}, "quiet-secret"));
    auto port = guarded.openedPort();
    ASSERT_TRUE(port) << guarded.log();
    Flood flood = floodAsAnotherUser(*port, 1, 1);
    ASSERT_GT(flood.connected, 20) << "the flood hardly ran";

    auto arrived = awaitSummary([&] { return guarded.log(); }, flood.began + 13s);
    std::string log = guarded.log();
    EXPECT_TRUE(arrived) << "no summary within 13 s of the flood's start: " << log;
    if (!arrived) continue;
    // Not before it fell due: the first refusal left out came after the flood began.
    EXPECT_GE(*arrived - flood.began, 10s);
    RecordProperty(std::string(c.protocol) + "_summary_after_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(*arrived - flood.began).count()));
    RefusalLines lines = refusalLines(log);
    EXPECT_EQ(lines.spans, std::vector<int>{10}) << log;
    EXPECT_GE(lines.own + lines.summed, static_cast<std::size_t>(flood.connected)) << log;
    EXPECT_LE(lines.own + lines.summed, static_cast<std::size_t>(flood.tried)) << log;
    EXPECT_FALSE(guarded.exitStatus(0ms).has_value()) << log;
  }
}

// A flood of theirs while the user's own session runs, and the link ends before the summary falls
// due: the summary is written at the link's end, over the span it really covers (the flood's
// second and the link's 3 s of grace, well under ten), and the link ends as it would have.
TEST_F(OtherUsers, AFloodIsSummedUpAtTheLinksEndAtTheLatest) {
  ASSERT_TRUE(link.start({.tokens = {"ending-secret=telnet,target=echo"}}, "ending-secret"));
  asio::io_context io;
  tcp::socket mine(io);
  ASSERT_TRUE(link.connectClient(mine)) << link.log();
  EXPECT_EQ(roundTrip(mine, "mine"), "mine") << link.log();
  Flood flood = floodAsAnotherUser(*link.openedPort(), 1, 1);
  ASSERT_GT(flood.connected, 20) << "the flood hardly ran";
  mine.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  auto ended = Clock::now();

  std::string log = link.log();
  RefusalLines lines = refusalLines(log);
  ASSERT_EQ(lines.spans.size(), 1u) << "the refusals left out were never summed up: " << log;
  auto most = std::chrono::duration_cast<std::chrono::seconds>(ended - flood.began).count() + 1;
  EXPECT_GE(lines.spans[0], 1) << log;
  EXPECT_LE(lines.spans[0], most) << log;
  EXPECT_LT(lines.spans[0], 10) << log;
  EXPECT_GE(lines.own + lines.summed, static_cast<std::size_t>(flood.connected)) << log;
  EXPECT_LE(lines.own + lines.summed, static_cast<std::size_t>(flood.tried)) << log;
  // The summary is the last the link says of them, after the link's end.
  EXPECT_GT(log.find(" more connections of other users"), log.find("the link is done")) << log;
}

// The signals a process has ignored, from the SigIgn mask of /proc/PID/status.
bool ignoresSigpipe(const std::string& mask) {
  return !mask.empty() && (std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1))) != 0;
}

std::string ignoredSignalsOf(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  auto at = status.find("\nSigIgn:");
  if (at == std::string::npos) return {};
  std::istringstream field(status.substr(at + 8));
  std::string mask;
  field >> mask;
  return mask;
}

// Standard error a pipe whose reader has gone, as when the tool that read the program's log has
// ended or another user held it and let go. A line logged in the middle of the session (another
// user's refused connection, a notification shown as a line) fails as a write: the session goes on
// and the link ends with its normal status, 0. It used to end the program with SIGPIPE (status
// 141) at the first such line. The desktop's opener the program started has SIGPIPE at its default.
TEST_F(OtherUsers, ALogLineIntoAClosedPipeEndsNoSession) {
  struct Case {
    const char* what;
    std::vector<std::string> injections;  // a notification after the client's first bytes
    bool probe;                           // another user's connection to the port
  };
  const Case cases[] = {
      {"another user's connection refused", {}, true},
      {"a notification written as a line", {"primary:to=4:1:{\"title\":\"Relay notice\",\"message\":\"M\"}"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelLink piped;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    piped.stderrFd = ends[1];
    Environment env;
    env.set["XDG_RUNTIME_DIR"] = piped.dir.path();
    bool started = piped.start({.tokens = {"pipe-secret=telnet,target=echo"}, .injections = c.injections},
                               "pipe-secret", env);
    ::close(ends[1]);
    ASSERT_TRUE(started);

    asio::io_context io;
    tcp::socket mine(io);
    ASSERT_TRUE(piped.connectClient(mine));
    EXPECT_EQ(roundTrip(mine, "ping"), "ping");
    if (c.probe) {
      EXPECT_EQ(probeAsAnotherUser(*piped.openedPort(), "not yours\n"), "closed");
    } else {
      EXPECT_TRUE(piped.relay().waitFor("primary inject type=1"));
    }
    // The line has been written by now, and SIGPIPE would have ended the program at once.
    std::this_thread::sleep_for(500ms);
    auto ended = piped.exitStatus(0ms);
    EXPECT_FALSE(ended.has_value()) << "the program ended with status " << ended.value_or(-1);
    EXPECT_EQ(roundTrip(mine, "still here"), "still here");
    EXPECT_TRUE(ignoresSigpipe(ignoredSignalsOf(piped.handler().pid())));
    auto opener = readFile(piped.dir.path() + "/opener.sigign");
    ASSERT_TRUE(opener.has_value() && !opener->empty());
    EXPECT_FALSE(ignoresSigpipe(*opener)) << "the opener started with SIGPIPE ignored: " << *opener;
    mine.close();
    EXPECT_EQ(piped.exitStatus(), 0);
  }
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


// Accounts the test makes for itself, each user with a private group of its own as useradd makes
// it, and groups they share; all removed when the test ends.
class Accounts {
 public:
  ~Accounts() {
    for (const auto& user : users_) run("/usr/sbin/userdel", {user}, {}, 20s);
    for (const auto& group : groups_) run("/usr/sbin/groupdel", {group}, {}, 20s);
  }

  // A name no account has yet, with this process's id in it.
  static std::string name(const std::string& role) { return "hv" + role + std::to_string(::getpid()); }

  testing::AssertionResult addGroup(const std::string& group) {
    RunResult made = run("/usr/sbin/groupadd", {group}, {}, 20s);
    if (made.status != 0) return testing::AssertionFailure() << "groupadd " << group << ": " << made.err;
    groups_.push_back(group);
    return testing::AssertionSuccess();
  }

  testing::AssertionResult addUser(const std::string& user, const std::string& alsoIn) {
    RunResult made = run("/usr/sbin/useradd", {"--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", "--groups",
                                     alsoIn, user},
                         {}, 20s);
    if (made.status != 0) return testing::AssertionFailure() << "useradd " << user << ": " << made.err;
    users_.push_back(user);
    return testing::AssertionSuccess();
  }

 private:
  std::vector<std::string> users_;
  std::vector<std::string> groups_;
};

// Connects to the port as `user`, sends PAYLOAD, reads as much back and holds the connection a
// moment longer, so that a notification the relay sends after those bytes reaches the program.
constexpr const char* holdingClientScript = R"(
import socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=5)
s.sendall(sys.argv[2].encode())
got = b''
while len(got) < len(sys.argv[2]):
    piece = s.recv(4096)
    if not piece: break
    got += piece
print(got.decode('latin-1'))
time.sleep(1.5)
s.close()
)";

// A home that members of a group may write to. When another member of that group could write there
// (or in ~/.local, or wherever the program makes its directory), they can make ~/.local first and
// so decide over the directory the lock lives in, and with it over the user's notifications: none
// is shown, and one line says why. A home writable by the user's own private group is the user's
// alone, and notifications are shown. The program, its client and the other member run as accounts
// the test makes; the relay sends one notification after the client's first bytes.
TEST_F(OtherUsers, AGroupWritableHomeIsTheUsersOnlyWithItsPrivateGroup) {
  Accounts accounts;
  const std::string shared = Accounts::name("s"), user = Accounts::name("u"), member = Accounts::name("m");
  ASSERT_TRUE(accounts.addGroup(shared));
  ASSERT_TRUE(accounts.addUser(user, shared));
  ASSERT_TRUE(accounts.addUser(member, shared));
  auto asAccount = [](const std::string& name) {
    return std::vector<std::string>{"setpriv", "--reuid=" + name, "--regid=" + name, "--init-groups"};
  };

  struct Case {
    const char* what;
    const char* homeGroup;   // "user" (the user's private group) or "shared"
    mode_t homeMode;
    const char* prepare;     // shell run as the other member ("member: ...") or as root ("root: ..."), in the home
    bool stateHome;          // XDG_STATE_HOME set to the home's "state"
    const char* refusedPath;  // the directory the one log line names, or null when the box is shown
  };
  const Case cases[] = {
      {"home writable by a shared group, ~/.local made first by another member", "shared", 0770,
       "member: mkdir -m 0775 .local && chgrp SHARED .local", false, ""},
      {"home writable by the user's private group", "user", 0770, "", false, nullptr},
      {"home the user's own, ~/.local writable by a shared group", "user", 0755,
       "root: mkdir -m 0775 .local && chown USER:SHARED .local", false, "/.local"},
      {"XDG_STATE_HOME writable by a shared group", "user", 0755,
       "root: mkdir -m 0775 state && chown USER:SHARED state", true, "/state"},
  };
  // The program reads the test CA there as the user; the keys in it stay the owner's alone.
  ASSERT_EQ(::chmod(testCerts().dir.c_str(), 0711), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelLink theirs;
    // The program and its opener write there as the user.
    ASSERT_EQ(::chmod(theirs.dir.path().c_str(), 0777), 0);
    std::string home = theirs.dir.path() + "/home";
    ASSERT_EQ(::mkdir(home.c_str(), c.homeMode), 0);
    ASSERT_EQ(::chmod(home.c_str(), c.homeMode), 0);
    std::string owner = user + ":" + (std::string(c.homeGroup) == "user" ? user : shared);
    ASSERT_EQ(run("chown", {owner, home}).status, 0);
    std::string prepare = c.prepare;
    if (!prepare.empty()) {
      bool byMember = prepare.starts_with("member: ");
      std::string script = prepare.substr(prepare.find(' ') + 1);
      for (auto [word, value] : {std::pair<std::string, std::string>{"SHARED", shared}, {"USER", user}}) {
        for (auto at = script.find(word); at != std::string::npos; at = script.find(word)) script.replace(at, word.size(), value);
      }
      std::vector<std::string> words = byMember ? asAccount(member) : std::vector<std::string>{};
      words.insert(words.end(), {"/bin/sh", "-c", "cd '" + home + "' && " + script});
      std::string program = words.front();
      words.erase(words.begin());
      RunResult prepared = run(program, words, {}, 20s);
      ASSERT_EQ(prepared.status, 0) << prepared.err;
    }

    Environment env;
    env.unset = {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "TMPDIR"};
    env.set["HOME"] = home;
    if (c.stateHome) env.set["XDG_STATE_HOME"] = home + "/state";
    env.workingDir = "/";
    theirs.runAs = asAccount(user);
    ASSERT_TRUE(theirs.start({.tokens = {"home-secret=telnet,target=echo"},
                              .injections = {"primary:to=4:1:{\"title\":\"Relay notice\",\"message\":\"Shown\"}"}},
                             "home-secret", env));
    auto port = theirs.openedPort();
    ASSERT_TRUE(port) << theirs.log();
    std::vector<std::string> client = asAccount(user);
    client.insert(client.end(), {"/usr/bin/python3", "-I", "-c", holdingClientScript, std::to_string(*port), "ping"});
    std::string program = client.front();
    client.erase(client.begin());
    Environment clientEnv;
    clientEnv.workingDir = "/";
    RunResult served = run(program, client, clientEnv, 20s);
    EXPECT_EQ(served.out, "ping\n") << served.err << theirs.log();
    EXPECT_EQ(theirs.exitStatus(), 0) << theirs.log();

    std::string log = theirs.log();
    bool shown = log.find("information: Relay notice: Shown\n") != std::string::npos;
    std::size_t why = 0;
    for (auto at = log.find("notifications are not shown:"); at != std::string::npos;
         at = log.find("notifications are not shown:", at + 1)) {
      ++why;
    }
    if (c.refusedPath == nullptr) {
      EXPECT_TRUE(shown) << log;
      EXPECT_EQ(why, 0u) << log;
      EXPECT_TRUE(std::filesystem::exists(home + "/.local/state/hv-handler/halvora.notify.lock")) << log;
    } else {
      EXPECT_FALSE(shown) << log;
      EXPECT_EQ(why, 1u) << log;
      EXPECT_NE(log.find("notifications are not shown: no per-user directory: other users may write to " + home +
                         c.refusedPath + "\n"),
                std::string::npos)
          << log;
    }
  }
}

}  // namespace
}  // namespace hv::test
