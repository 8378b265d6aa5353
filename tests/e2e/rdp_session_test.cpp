// A Remote Desktop session through the built program with real parts on both ends: an RDP server
// sharing a virtual X display that shows a known picture, the relay stand-in tunnelling to it, and
// the real xfreerdp, started by the program, drawing the session on a second virtual display. The
// test looks at the client's window, not at exit statuses: the session is up when the picture is.

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "e2e/rdp_parts.hpp"

namespace hv::test {
namespace {

struct SecurityCase {
  const char* name;
  const char* serverSecurity;
  std::size_t minTunnels;  // the client's connections the relay must have carried
};

void PrintTo(const SecurityCase& c, std::ostream* out) { *out << c.name; }

class RdpSession : public testing::TestWithParam<SecurityCase> {};

TEST_P(RdpSession, XfreerdpShowsTheServersScreenThroughTheLink) {
  const SecurityCase& c = GetParam();
  auto client = realProgram("xfreerdp");
  ASSERT_TRUE(client) << "xfreerdp is not installed";

  VirtualDisplay serverScreen;
  ASSERT_TRUE(serverScreen.start(screenWidth, screenHeight));
  TunnelLink link;
  ASSERT_TRUE(showKnownPicture(serverScreen, link.dir.path()));

  ShadowServer server;
  ASSERT_TRUE(server.start(serverScreen, c.serverSecurity));
  VirtualDisplay clientScreen;
  ASSERT_TRUE(clientScreen.start(800, 600));

  Environment env;
  env.set["HV_TEST_RDP_DISPLAY"] = clientScreen.name();
  env.set["HV_TEST_RDP_CLIENT"] = *client;
  ASSERT_TRUE(link.start({.tokens = {"desk=rdp,target=" + server.target()}}, "desk", env));

  auto args = waitForFile(link.dir.path() + "/rdp-args", 15s);
  ASSERT_TRUE(args) << link.log();
  EXPECT_TRUE(args->starts_with("/v:127.0.0.1:")) << *args;
  EXPECT_TRUE(clientScreen.waitForPicture(link.dir.path() + "/client-shot.png", 30s))
      << "program:\n" << link.log() << "client:\n" << readFile(link.dir.path() + "/client.err").value_or("")
      << "server:\n" << server.log();
  // What the client showed last, kept for a look after the run.
  keepArtifact(link.dir.path() + "/client-shot.png", std::string("rdp-") + c.name + ".png");
  EXPECT_GE(link.relay().settledCount("primary tunnel token=desk"), c.minTunnels);
  ASSERT_TRUE(link.handler().running()) << "the program ended while the session was up: " << link.log();

  // The user closes the client: the link waits a while for a reconnection before it ends.
  auto pid = readFile(link.dir.path() + "/rdp-client.pid");
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(std::stol(*pid)), SIGTERM);  // it may have given up by itself already
  EXPECT_FALSE(link.exitStatus(5s)) << "the link ended before a reconnection could come: " << link.log();
}

INSTANTIATE_TEST_SUITE_P(
    Security, RdpSession,
    testing::Values(
        // TLS, and NLA with a login: the client's first connection carries the whole session.
        SecurityCase{"Tls", "tls", 1},
        SecurityCase{"Nla", "nla", 1},
        // Standard RDP security only: the client's first offer is turned down and it comes back on a
        // second connection.
        SecurityCase{"StandardRdpOnly", "rdp", 2}),
    [](const testing::TestParamInfo<SecurityCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hv::test
