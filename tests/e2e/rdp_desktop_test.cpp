// An RDP link opened the way a Linux desktop opens it. With Remmina registered for rdp: addresses
// the link goes to Remmina, which asks about freerdp-shadow's self-signed certificate in its own
// window; a user's click there brings the shared picture. Without a handler the program starts
// xfreerdp itself and watches it: a client that cannot connect or log in is said in one
// "Tunnel Error" box (a line on the program's standard error here, where it has no display).

#include <signal.h>

#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/rdp_parts.hpp"

namespace hv::test {
namespace {

using testing::HasSubstr;

// The program's "Tunnel Error" boxes so far.
std::vector<std::string> tunnelErrors(const TunnelLink& link) {
  std::vector<std::string> boxes;
  std::istringstream lines(link.log());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("error: Tunnel Error: ")) boxes.push_back(line);
  }
  return boxes;
}

// Waits up to `limit` for the first "Tunnel Error" box.
std::optional<std::string> waitForTunnelError(const TunnelLink& link, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit;; std::this_thread::sleep_for(100ms)) {
    if (auto boxes = tunnelErrors(link); !boxes.empty()) return boxes.front();
    if (Clock::now() >= until) return std::nullopt;
  }
}

// How many pixels of `shotFile` are near `colour`.
long pixelsNear(const std::string& shotFile, Rgb colour) {
  RunResult counted = run("convert", {shotFile, "-fuzz", "10%", "-fill", "black", "+opaque", hex(colour), "-fill",
                                      "white", "-opaque", hex(colour), "-format", "%[fx:int(mean*w*h+0.5)]", "info:"});
  if (counted.status != 0) return -1;
  return std::stol(counted.out);
}

// The one xfreerdp started by the program, against an RDP server sharing the known picture, on a
// desktop without a handler for rdp: addresses.
class XfreerdpWithoutHandler : public testing::Test {
 protected:
  testing::AssertionResult start(const std::string& security, const std::string& clientArgs) {
    auto client = realProgram("xfreerdp");
    if (!client) return testing::AssertionFailure() << "xfreerdp is not installed";
    if (auto up = serverScreen.start(screenWidth, screenHeight); !up) return up;
    if (auto shown = showKnownPicture(serverScreen, link.dir.path()); !shown) return shown;
    if (auto up = server.start(serverScreen, security); !up) return up;
    if (auto up = clientScreen.start(800, 600); !up) return up;
    Environment env;
    env.set["HV_TEST_RDP_DISPLAY"] = clientScreen.name();
    env.set["HV_TEST_RDP_CLIENT"] = *client;
    env.set["HV_TEST_RDP_AS_STARTED"] = "1";
    env.set["HV_TEST_RDP_ARGS"] = clientArgs;
    return link.start({.tokens = {"desk=rdp,target=" + server.target()}}, "desk", env);
  }

  std::string diagnostics() {
    return "program:\n" + link.log() + "server:\n" + server.log();
  }

  VirtualDisplay serverScreen;
  ShadowServer server;
  VirtualDisplay clientScreen;
  TunnelLink link;
};

TEST_F(XfreerdpWithoutHandler, AnUnconfirmableCertificateIsSaidWithWhatToDo) {
  // Nothing but the address: xfreerdp meets the server's self-signed certificate with nobody at a
  // terminal to answer it.
  ASSERT_TRUE(start("tls", ""));
  auto started = Clock::now();
  auto args = waitForFile(link.dir.path() + "/rdp-args", 15s);
  ASSERT_TRUE(args) << link.log();
  EXPECT_THAT(*args, testing::MatchesRegex("/v:127\\.0\\.0\\.1:[0-9]+\n"));
  auto box = waitForTunnelError(link, 30s);
  if (!box) {
    auto status = link.exitStatus(0ms);
    FAIL() << diagnostics() << "the program "
           << (status ? "has ended with status " + std::to_string(*status) : std::string("still runs"));
  }
  std::cout << "the box came " << std::chrono::duration<double>(Clock::now() - started).count()
            << " s after the program started\n";
  EXPECT_THAT(*box, HasSubstr("Tunnel Error: xfreerdp ended with status 143: the TLS connection failed."));
  EXPECT_THAT(*box, HasSubstr("\\nLast error output: "));
  EXPECT_THAT(*box, HasSubstr("Remmina"));
  EXPECT_GE(link.relay().settledCount("primary tunnel token=desk"), 1u) << "the client never came through the link";
  // One box for one failure, also once the link has ended.
  link.handler().stop();
  EXPECT_EQ(tunnelErrors(link).size(), 1u) << link.log();
}

TEST_F(XfreerdpWithoutHandler, AWrongPasswordIsSaidWithTheClientsStatus) {
  // The certificate is taken here so that the login is what fails.
  ASSERT_TRUE(start("nla", "/cert:ignore /u:hv /p:wrong"));
  auto box = waitForTunnelError(link, 30s);
  ASSERT_TRUE(box) << diagnostics();
  // freerdp-shadow drops the connection of a failed NLA login: xfreerdp 2.11 says 147.
  EXPECT_THAT(*box, testing::MatchesRegex("error: Tunnel Error: xfreerdp ended with status 1[34][0-9]: .*"));
  EXPECT_THAT(*box, HasSubstr("\\nLast error output: "));
  link.handler().stop();
  EXPECT_EQ(tunnelErrors(link).size(), 1u) << link.log();
}

TEST_F(XfreerdpWithoutHandler, ASessionTheUserEndsShowsNoBox) {
  ASSERT_TRUE(start("nla", "/cert:ignore /u:hv /p:hv"));
  ASSERT_TRUE(clientScreen.waitForPicture(link.dir.path() + "/client-shot.png", 30s)) << diagnostics();
  auto pid = readFile(link.dir.path() + "/rdp-client.pid");
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(std::stol(*pid)), SIGTERM);
  // The program notes the client's end in its log; the box would come before that line.
  for (auto until = Clock::now() + 15s; Clock::now() < until && !link.log().contains("Client xfreerdp ended");) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(link.log(), HasSubstr("Client xfreerdp ended"));
  EXPECT_TRUE(tunnelErrors(link).empty()) << link.log();
}

// Remmina, registered in the test's own home as the desktop's handler of rdp: addresses.
TEST(RdpWithRemmina, TheCertificateIsAskedInAWindowAndTheSessionComesUpOnceAccepted) {
  auto xdgOpen = realProgram("xdg-open");
  auto xdgMime = realProgram("xdg-mime");
  ASSERT_TRUE(xdgOpen && xdgMime) << "xdg-utils is not installed";
  ASSERT_TRUE(realProgram("remmina")) << "remmina is not installed";
  ASSERT_TRUE(realProgram("xdotool")) << "xdotool is not installed";

  VirtualDisplay serverScreen;
  ASSERT_TRUE(serverScreen.start(screenWidth, screenHeight));
  TunnelLink link;
  ASSERT_TRUE(showKnownPicture(serverScreen, link.dir.path()));
  ShadowServer server;
  ASSERT_TRUE(server.start(serverScreen, "tls"));
  VirtualDisplay clientScreen;
  ASSERT_TRUE(clientScreen.start(1024, 768));

  std::string home = link.dir.path() + "/home";
  Environment env;
  env.set["HOME"] = home;
  env.set["XDG_CONFIG_HOME"] = home + "/.config";
  env.set["XDG_DATA_HOME"] = home + "/.local/share";
  env.set["XDG_CACHE_HOME"] = home + "/.cache";
  std::filesystem::create_directories(home + "/.config");
  std::filesystem::create_directories(home + "/.local/share/applications");
  RunResult registered = run(*xdgMime, {"default", "org.remmina.Remmina.desktop", "x-scheme-handler/rdp"}, env);
  ASSERT_EQ(registered.status, 0) << registered.err;
  RunResult handler = run(*xdgMime, {"query", "default", "x-scheme-handler/rdp"}, env);
  ASSERT_EQ(handler.out, "org.remmina.Remmina.desktop\n");

  env.set["HV_TEST_REAL_XDG_MIME"] = *xdgMime;
  env.set["HV_TEST_REAL_XDG_OPEN"] = *xdgOpen;
  env.set["HV_TEST_RDP_DISPLAY"] = clientScreen.name();
  ASSERT_TRUE(link.start({.tokens = {"desk=rdp,target=" + server.target()}}, "desk", env));
  auto opened = waitForFile(link.dir.path() + "/opened", 15s);
  ASSERT_TRUE(opened) << link.log();
  EXPECT_THAT(*opened, testing::MatchesRegex("rdp://127\\.0\\.0\\.1:[0-9]+\n"));
  EXPECT_FALSE(std::filesystem::exists(link.dir.path() + "/rdp-args")) << "xfreerdp was started too";

  // Remmina's window, named after the address, asks "Accept certificate?" above its session.
  std::string title = "127.0.0.1:" + std::to_string(*link.openedPort());
  Environment onClient;
  onClient.set["DISPLAY"] = clientScreen.name();
  std::string window;
  for (auto until = Clock::now() + 30s; window.empty() && Clock::now() < until; std::this_thread::sleep_for(200ms)) {
    RunResult found = run("xdotool", {"search", "--name", title}, onClient, 10s);
    if (found.status == 0) window = found.out.substr(0, found.out.find('\n'));
  }
  ASSERT_FALSE(window.empty()) << "no Remmina window named " << title << "\n" << link.log();
  RunResult pidOf = run("xdotool", {"getwindowpid", window}, onClient, 10s);
  ASSERT_EQ(pidOf.status, 0) << pidOf.err;
  pid_t remmina = static_cast<pid_t>(std::stol(pidOf.out));
  struct StopRemmina {
    pid_t pid;
    ~StopRemmina() { ::kill(pid, SIGTERM); }
  } stopRemmina{remmina};

  // Without a window manager Remmina's window sits at the screen's corner: its certificate panel
  // fills the top with GTK's light background, and its "Yes" button is at a known place.
  std::string certificateShot = link.dir.path() + "/remmina-certificate.png";
  bool asked = false;
  for (auto until = Clock::now() + 30s; !asked && Clock::now() < until; std::this_thread::sleep_for(250ms)) {
    asked = run("import", {"-display", clientScreen.name(), "-window", "root", certificateShot}).status == 0 &&
            pixelsNear(certificateShot, Rgb{246, 245, 244}) > 100000;
  }
  keepArtifact(certificateShot, "rdp-remmina-certificate.png");
  ASSERT_TRUE(asked) << "Remmina showed no certificate question (see artifacts/rdp-remmina-certificate.png)\n"
                     << link.log() << server.log();
  EXPECT_FALSE(clientScreen.waitForPicture(link.dir.path() + "/early.png", 0ms)) << "the session came up unasked";

  ASSERT_EQ(run("xdotool", {"mousemove", "107", "232", "click", "1"}, onClient, 10s).status, 0);

  // The shared picture, at whatever place in Remmina's window: both halves, near in full.
  std::string sessionShot = link.dir.path() + "/remmina-session.png";
  long orange = 0;
  long blue = 0;
  constexpr long half = screenWidth * screenHeight / 2;
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(250ms)) {
    if (run("import", {"-display", clientScreen.name(), "-window", "root", sessionShot}).status != 0) continue;
    orange = pixelsNear(sessionShot, left);
    blue = pixelsNear(sessionShot, right);
    if (orange >= half * 9 / 10 && blue >= half * 9 / 10) break;
  }
  keepArtifact(sessionShot, "rdp-remmina-session.png");
  EXPECT_GE(orange, half * 9 / 10) << "see artifacts/rdp-remmina-session.png";
  EXPECT_GE(blue, half * 9 / 10) << "see artifacts/rdp-remmina-session.png";
  EXPECT_GE(link.relay().settledCount("primary tunnel token=desk"), 1u);
  EXPECT_TRUE(link.handler().running()) << link.log();
  EXPECT_TRUE(tunnelErrors(link).empty()) << link.log();
}

}  // namespace
}  // namespace hv::test
