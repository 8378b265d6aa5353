// Floods from the user's own side and from the relay, through the built program: a burst of
// notifications opens only a few boxes at once and never stops the tunnel's data, on a TCP link and
// on the VNC page's bridges alike; frames of other types start nothing; and a flood of connections
// under a low descriptor limit is turned away past the link's cap while the program lives on and
// serves the next connection.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/tunnel_link.hpp"
#include "support/ws_peer.hpp"

namespace hv::test {
namespace {

// A field of /proc/PID/status ("Threads", "VmRSS"), as a number.
long statusField(pid_t pid, const std::string& name) {
  auto text = readFile("/proc/" + std::to_string(pid) + "/status").value_or("");
  auto at = text.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + name.size() + 2));
}

// The most boxes open at once, from the box program's "open"/"close" lines.
int mostOpenAtOnce(const std::string& lines) {
  int open = 0, most = 0;
  for (std::size_t at = 0; at < lines.size();) {
    auto end = lines.find('\n', at);
    if (end == std::string::npos) break;
    std::string_view line(lines.data() + at, end - at);
    open += line == "open" ? 1 : line == "close" ? -1 : 0;
    most = std::max(most, open);
    at = end + 1;
  }
  return most;
}

// Starts an echo link whose first connection, `keeper`, stays open so that the link lasts all
// through a test, and checks that it carries.
testing::AssertionResult startKeptEchoLink(TunnelLink& link, tcp::socket& keeper) {
  if (auto started = link.start({.tokens = {"echo=telnet,target=echo"}}, "echo"); !started) return started;
  if (auto connected = link.connectClient(keeper); !connected) return connected;
  std::string echoed = roundTrip(keeper, "first");
  if (echoed != "first") return testing::AssertionFailure() << "the first connection got " << echoed << "\n" << link.log();
  return testing::AssertionSuccess();
}

// How many lines of the program's log hold `text`.
std::size_t logLinesWith(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// The ids of a process's threads at this moment.
std::set<std::string> threadIds(pid_t pid) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// Every thread the process had while it ran, looked at as often as the machine lets this thread.
class ThreadWatch {
 public:
  explicit ThreadWatch(pid_t pid) : before_(threadIds(pid)), seen_(before_) {
    watching_ = std::thread([this, pid] {
      while (!stop_) {
        std::this_thread::yield();
        auto now = threadIds(pid);
        std::lock_guard lock(mutex_);
        seen_.insert(now.begin(), now.end());
      }
    });
  }
  ~ThreadWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (watching_.joinable()) watching_.join();
  }
  // Threads seen that were not there when the watch began.
  std::size_t started() {
    std::lock_guard lock(mutex_);
    return seen_.size() - before_.size();
  }

 private:
  std::set<std::string> before_;
  std::mutex mutex_;  // guards seen_
  std::set<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread watching_;
};

// A box program that notes when each box opens and closes, and stays open a while, as a box the
// user has not read yet.
Environment slowBoxes(TunnelLink& link, const std::string& boxes) {
  std::string tools = link.dir.path() + "/tools";
  std::filesystem::create_directory(tools);
  writeScript(tools + "/zenity", "#!/bin/sh\necho open >> '" + boxes + "'\nsleep 0.3\necho close >> '" + boxes + "'\n");
  Environment env;
  env.set["DISPLAY"] = ":99";
  env.set["XDG_RUNTIME_DIR"] = link.dir.path();
  env.pathFirst.push_back(tools);
  return env;
}

// The VNC page's WebSocket, upgraded through the program's page server; the relay's echo sends
// back each binary message it sends.
class Page {
 public:
  explicit Page(asio::io_context& io) : socket_(io) {}

  testing::AssertionResult open(int port) {
    boost::system::error_code ec;
    socket_.connect(loopback(port), ec);
    if (ec) return testing::AssertionFailure() << "connect to the page server: " << ec.message();
    std::string host = "127.0.0.1:" + std::to_string(port);
    asio::write(socket_, asio::buffer(upgradeRequestText(host, "http://" + host)), ec);
    std::string head = readHttpHead(socket_);
    if (ec || !head.starts_with("HTTP/1.1 101 ")) return testing::AssertionFailure() << "no upgrade: " << head;
    return testing::AssertionSuccess();
  }

  void send(const std::string& text) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(encodeClientFrame({.opcode = 0x2, .payload = WsBytes(text.begin(), text.end())})), ec);
  }

  // Like roundTrip() over the tunnel's socket: the echo, or what went wrong.
  std::string roundTrip(const std::string& text) {
    send(text);
    std::string back;
    while (back.size() < text.size()) {
      auto frame = readServerFrame(socket_);
      if (!frame) return "<read failed after " + std::to_string(back.size()) + " bytes: " + frame.error().message + ">";
      back.append(frame->payload.begin(), frame->payload.end());
    }
    return back;
  }

 private:
  tcp::socket socket_;
};

// The two kinds of link that carry the relay's frames: a TCP tunnel to a client and the VNC page's
// WebSocket bridge. Each opens one connection and echoes through it.
struct LinkKind {
  std::string name;
  std::string grant;  // the stand-in's protocol and target for the token
  std::function<testing::AssertionResult(TunnelLink&, asio::io_context&)> connect;
  std::function<std::string(const std::string&)> roundTrip;
};

std::vector<LinkKind> linkKinds(std::unique_ptr<tcp::socket>& client, std::unique_ptr<Page>& page) {
  return {
      {"a TCP tunnel", "telnet,target=echo",
       [&](TunnelLink& link, asio::io_context& io) {
         client = std::make_unique<tcp::socket>(io);
         return link.connectClient(*client);
       },
       [&](const std::string& text) { return hv::test::roundTrip(*client, text); }},
      {"the VNC page's bridge", "vnc,target=echo",
       [&](TunnelLink& link, asio::io_context& io) {
         auto port = link.openedPort();
         if (!port) return testing::AssertionFailure() << "the program opened no page";
         page = std::make_unique<Page>(io);
         return page->open(*port);
       },
       [&](const std::string& text) { return page->roundTrip(text); }},
  };
}

TEST(Floods, ABurstOfNotificationsOpensAFewBoxesAndTheTunnelCarriesOn) {
  constexpr int burst = 300;
  TunnelLink link;
  std::string boxes = link.dir.path() + "/boxes";
  Environment env = slowBoxes(link, boxes);
  StandinConfig config{.tokens = {"echo=telnet,target=echo"}};
  for (int i = 0; i < burst; ++i) {
    config.injections.push_back("primary:to=4:1:{\"title\":\"Notice " + std::to_string(i) + "\",\"message\":\"M\"}");
  }
  ASSERT_TRUE(link.start(config, "echo", env));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  EXPECT_EQ(roundTrip(client, "ping"), "ping");
  ASSERT_TRUE(link.relay().waitFor("primary inject type=1"));

  // While the boxes are open, the tunnel's data goes on and the threads stay few.
  long mostThreads = 0;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(roundTrip(client, "data " + std::to_string(i)), "data " + std::to_string(i));
    mostThreads = std::max(mostThreads, statusField(link.handler().pid(), "Threads"));
    std::this_thread::sleep_for(50ms);
  }
  // Every box that was let in has been shown and closed.
  std::this_thread::sleep_for(5s);
  std::string shown = readFile(boxes).value_or("");
  EXPECT_LE(mostOpenAtOnce(shown), 3) << shown;
  EXPECT_GE(mostOpenAtOnce(shown), 1) << link.log();
  EXPECT_LT(mostThreads, 30);
  RecordProperty("most_boxes_open", mostOpenAtOnce(shown));
  RecordProperty("boxes_shown", static_cast<int>(std::count(shown.begin(), shown.end(), '\n') / 2));
  RecordProperty("most_threads", static_cast<int>(mostThreads));
  ASSERT_TRUE(link.handler().running()) << link.log();
  EXPECT_EQ(roundTrip(client, "after"), "after");
  // One line for the burst that was dropped.
  EXPECT_EQ(logLinesWith(link.log(), "dropping them"), 1u) << link.log();
  client.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

// Five pages, each with a bridge of its own, and a burst of 60 notifications on each: the process
// keeps at most 3 boxes open at once and 32 waiting whatever the number of bridges, drops the rest
// with one log line, and every page's screen goes on while the boxes are open (within 10 s, where
// it used to wait for each box to be dismissed in turn: 18 s for the first round).
TEST(Floods, NotificationBurstsOnSeveralBridgesKeepTheProcessLimits) {
  constexpr int pages = 5, burst = 60;
  TunnelLink link;
  std::string boxes = link.dir.path() + "/boxes";
  Environment env = slowBoxes(link, boxes);
  StandinConfig config{.tokens = {"vnc-burst=vnc,target=echo"},
                       .injections = {"primary:to=4:1*" + std::to_string(burst) + ":{\"title\":\"Notice\",\"message\":\"M\"}"}};
  ASSERT_TRUE(link.start(config, "vnc-burst", env));
  auto port = link.openedPort();
  ASSERT_TRUE(port);
  asio::io_context io;
  std::vector<std::unique_ptr<Page>> opened;
  for (int i = 0; i < pages; ++i) {
    opened.push_back(std::make_unique<Page>(io));
    ASSERT_TRUE(opened.back()->open(*port)) << link.log();
  }
  // Each page's first echo sets off its bridge's burst.
  for (auto& page : opened) EXPECT_EQ(page->roundTrip("ping"), "ping") << link.log();
  EXPECT_EQ(link.relay().settledCount("primary inject type=1"), static_cast<std::size_t>(pages));
  auto screensFrom = Clock::now();
  for (int round = 0; round < 3; ++round) {
    for (auto& page : opened) {
      std::string text = "screen " + std::to_string(round);
      EXPECT_EQ(page->roundTrip(text), text);
    }
  }
  EXPECT_LT(Clock::now() - screensFrom, 10s) << "the pages' screens waited for the boxes";

  // Every box that was let in has been shown and closed.
  std::this_thread::sleep_for(5s);
  std::string shown = readFile(boxes).value_or("");
  auto shownCount = std::count(shown.begin(), shown.end(), '\n') / 2;
  EXPECT_LE(mostOpenAtOnce(shown), 3) << shown;
  EXPECT_GE(mostOpenAtOnce(shown), 1) << link.log();
  EXPECT_LT(shownCount, pages * burst) << "no notification of the bursts was dropped";
  EXPECT_EQ(logLinesWith(link.log(), "dropping them"), 1u) << link.log();
  RecordProperty("most_boxes_open", mostOpenAtOnce(shown));
  RecordProperty("boxes_shown", static_cast<int>(shownCount));
  ASSERT_TRUE(link.handler().running()) << link.log();
}

// 20,000 empty frames of a type the program does not know, right behind the first echo, on each
// kind of link: none of them starts a thread (at most 2 new threads seen all the while, where a
// bridge that started one per frame showed thousands), and the data behind them comes through.
TEST(Floods, FramesOfOtherTypesStartNothing) {
  constexpr int flood = 20000;
  asio::io_context io;
  std::unique_ptr<tcp::socket> client;
  std::unique_ptr<Page> page;
  for (const auto& kind : linkKinds(client, page)) {
    SCOPED_TRACE(kind.name);
    TunnelLink link;
    // Behind the second echo: "warm" and "ping" make 8 bytes.
    StandinConfig config{.tokens = {"flood=" + kind.grant},
                         .injections = {"primary:to=8:2*" + std::to_string(flood) + ":"}};
    ASSERT_TRUE(link.start(config, "flood"));
    ASSERT_TRUE(kind.connect(link, io)) << link.log();
    // The link's threads are all up once data has gone both ways.
    EXPECT_EQ(kind.roundTrip("warm"), "warm") << link.log();
    ThreadWatch threads(link.handler().pid());
    EXPECT_EQ(kind.roundTrip("ping"), "ping") << link.log();
    ASSERT_TRUE(link.relay().waitFor("primary inject type=2"));
    EXPECT_EQ(kind.roundTrip("after the flood"), "after the flood") << link.log();
    threads.stop();
    EXPECT_LE(threads.started(), 2u);
    RecordProperty("threads_started_" + std::string(kind.name == "a TCP tunnel" ? "tcp" : "bridge"),
                   static_cast<int>(threads.started()));
    ASSERT_TRUE(link.handler().running()) << link.log();
    link.handler().stop();
  }
}

// 600 connections at once, with the program's descriptors limited to 256 (they run out before the
// link's cap is reached: connections are turned away for want of them) and without a limit (the cap
// turns them away). Either way the program lives on, the link's first connection goes on, and a
// new connection is served once the flood has closed.
TEST(Floods, ManyConnectionsLeaveTheProgramServing) {
  constexpr int flood = 600;
  // This test's own end of the flood needs descriptors of its own.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2 * flood) GTEST_SKIP() << "too few descriptors for the test's own end";
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  for (std::optional<int> descriptors : {std::optional<int>(256), std::optional<int>()}) {
    SCOPED_TRACE(descriptors ? "at most " + std::to_string(*descriptors) + " descriptors" : "no descriptor limit");
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer build's type checks read memory through a pipe they open on the spot: with no
    // descriptor left they take every thrown library error for a broken object and stop the program.
    if (descriptors) continue;
#endif
    TunnelLink link;
    asio::io_context io;
    tcp::socket keeper(io);
    ASSERT_TRUE(startKeptEchoLink(link, keeper));
    if (descriptors) {
      RunResult limited = run("prlimit", {"--pid", std::to_string(link.handler().pid()),
                                          "--nofile=" + std::to_string(*descriptors)}, {}, 10s);
      ASSERT_EQ(limited.status, 0) << limited.err;
    }

    auto port = link.openedPort();
    ASSERT_TRUE(port);
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int i = 0; i < flood; ++i) {
      auto socket = std::make_unique<tcp::socket>(io);
      boost::system::error_code ec;
      socket->connect(loopback(*port), ec);
      if (!ec) asio::write(*socket, asio::buffer(std::string("x")), ec);
      clients.push_back(std::move(socket));
    }
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(link.handler().running()) << link.log();
    long threads = statusField(link.handler().pid(), "Threads");
    EXPECT_EQ(roundTrip(keeper, "during"), "during") << link.log();
    clients.clear();
    std::this_thread::sleep_for(1s);

    ASSERT_TRUE(link.handler().running()) << link.log();
    tcp::socket next(io);
    ASSERT_TRUE(link.connectClient(next));
    EXPECT_EQ(roundTrip(next, "served again"), "served again") << link.log();
    EXPECT_EQ(roundTrip(keeper, "still"), "still") << link.log();
    std::string log = link.log();
    std::size_t capLines = 0;
    for (auto at = log.find("turning away connections"); at != std::string::npos;
         at = log.find("turning away connections", at + 1)) {
      ++capLines;
    }
    if (!descriptors) {
      EXPECT_GE(capLines, 1u) << log;
      // Two pumps and the carrying thread for each connection carried, and a few more.
      EXPECT_LE(threads, 3 * 64 + 16);
    }
    EXPECT_LE(capLines, 1u) << log;
    RecordProperty(descriptors ? "threads_with_256_descriptors" : "threads_without_limit", static_cast<int>(threads));
    next.close();
    keeper.close();
    EXPECT_EQ(link.exitStatus(), 0) << link.log();
  }
}

// Bursts of 40 short connections one after another, each connection sending, reading its echo and
// closing, as a browser or a script that fetches in parallel does: none is reset. A tunnel whose
// client has closed only finishes with the relay (for at most its drain time of 2 s) and leaves its
// place under the cap of 64 open connections to the next burst. Counted there, the tunnels of one
// burst still finishing had the next burst's connections reset (257 of 320 in one run). The threads
// stay within the bound of all tunnels, those finishing included: three for each of at most 128.
TEST(Floods, BurstsOfShortConnectionsOneAfterAnotherAreAllServed) {
  constexpr int bursts = 8, perBurst = 40;
  TunnelLink link;
  asio::io_context io;
  tcp::socket keeper(io);
  ASSERT_TRUE(startKeptEchoLink(link, keeper));
  auto port = link.openedPort();
  ASSERT_TRUE(port);

  std::vector<std::string> failures;
  long mostThreads = 0;
  for (int burst = 0; burst < bursts; ++burst) {
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int i = 0; i < perBurst; ++i) {
      auto socket = std::make_unique<tcp::socket>(io);
      boost::system::error_code ec;
      socket->connect(loopback(*port), ec);
      if (ec) {
        failures.push_back("burst " + std::to_string(burst) + " connection " + std::to_string(i) + ": " + ec.message());
        socket->close(ec);
      }
      clients.push_back(std::move(socket));
    }
    for (int i = 0; i < perBurst; ++i) {
      if (!clients[i]->is_open()) continue;
      std::string text = "burst " + std::to_string(burst) + " connection " + std::to_string(i);
      std::string echoed = roundTrip(*clients[i], text);
      if (echoed != text) failures.push_back(text + ": " + echoed);
    }
    mostThreads = std::max(mostThreads, statusField(link.handler().pid(), "Threads"));
    clients.clear();
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << bursts * perBurst << " failed, the first: "
                                << (failures.empty() ? "" : failures.front()) << "\n" << link.log();
  EXPECT_EQ(link.log().find("turning away connections"), std::string::npos) << link.log();
  EXPECT_LE(mostThreads, 3 * 128 + 16);
  RecordProperty("most_threads", static_cast<int>(mostThreads));
  EXPECT_EQ(roundTrip(keeper, "still"), "still") << link.log();
  keeper.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

}  // namespace
}  // namespace hv::test
