// Floods from the user's own side and from the relay, through the built program: a burst of
// notifications opens only a few boxes at once and never stops the tunnel's data, and a flood of
// connections under a low descriptor limit is turned away past the link's cap while the program
// lives on and serves the next connection.

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "e2e/tunnel_link.hpp"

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

TEST(Floods, ABurstOfNotificationsOpensAFewBoxesAndTheTunnelCarriesOn) {
  constexpr int burst = 300;
  TunnelLink link;
  // A box program that stays open a while, as a box the user has not read yet.
  std::string boxes = link.dir.path() + "/boxes";
  std::string tools = link.dir.path() + "/tools";
  std::filesystem::create_directory(tools);
  writeScript(tools + "/zenity", "#!/bin/sh\necho open >> '" + boxes + "'\nsleep 0.3\necho close >> '" + boxes + "'\n");
  Environment env;
  env.set["DISPLAY"] = ":99";
  env.set["XDG_RUNTIME_DIR"] = link.dir.path();
  env.pathFirst.push_back(tools);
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
  std::string log = link.log();
  std::size_t dropLines = 0;
  for (auto at = log.find("dropping them"); at != std::string::npos; at = log.find("dropping them", at + 1)) ++dropLines;
  EXPECT_EQ(dropLines, 1u) << log;
  client.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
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
