// Real clients through the built program's TCP tunnel: OpenSSH logging in to a real sshd, curl
// fetching a page, the Remote Desktop launcher, and the tunnel's one-connection rules.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "e2e/sshd.hpp"
#include "e2e/tunnel_link.hpp"

namespace hv::test {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(TcpTunnelClients, OpenSshLogsInThroughTheTunnelAndRunsACommand) {
  Sshd sshd;
  ASSERT_TRUE(sshd.start());
  TunnelLink link;
  Environment env;
  env.set["HV_TEST_SSH_KEY"] = sshd.userKey();
  env.set["HV_TEST_SSH_COMMAND"] = "echo through-the-tunnel; seq 1 20000 | sha256sum";
  ASSERT_TRUE(link.start({.tokens = {"shell=ssh,target=" + sshd.target()}}, "shell", env));

  auto opened = waitForFile(link.dir.path() + "/opened", 15s);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->starts_with("ssh://127.0.0.1:")) << *opened;
  auto status = waitForFile(link.dir.path() + "/client.status", 30s);
  ASSERT_TRUE(status) << link.log();
  std::string err = readFile(link.dir.path() + "/client.err").value_or("");
  EXPECT_EQ(*status, "0\n") << err;
  RunResult expected = run("sh", {"-c", "echo through-the-tunnel; seq 1 20000 | sha256sum"});
  EXPECT_EQ(readFile(link.dir.path() + "/client.out"), expected.out);
  // ssh closes its connection when the command is done; that ends the program.
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

TEST(TcpTunnelClients, CurlFetchesAPageThroughTheTunnel) {
  TempDir site("hv-site");
  std::string page = "<!doctype html><title>hv</title><p>served through the tunnel</p>\n";
  writeFile(site.path() + "/index.html", page);
  Child server;
  ASSERT_TRUE(server.start("python3", {"-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site.path(), "0"}, {}, "/dev/null"));
  auto serving = server.waitForLine([](std::string_view line) { return line.starts_with("Serving HTTP"); }, 15s);
  ASSERT_TRUE(serving);
  // "Serving HTTP on 127.0.0.1 port 41234 (http://127.0.0.1:41234/) ..."
  auto at = serving->find(" port ") + 6;
  std::string port = serving->substr(at, serving->find(' ', at) - at);

  TunnelLink link;
  Environment env;
  env.set["HV_TEST_HTTP_PATH"] = "index.html";
  ASSERT_TRUE(link.start({.tokens = {"web=http,target=127.0.0.1:" + port}}, "web", env));
  auto status = waitForFile(link.dir.path() + "/client.status", 30s);
  ASSERT_TRUE(status) << link.log();
  EXPECT_EQ(*status, "0\n") << readFile(link.dir.path() + "/client.err").value_or("");
  EXPECT_EQ(readFile(link.dir.path() + "/client.out"), page);

  // A web link outlives its first page by far: the browser comes back to a page left open.
  EXPECT_FALSE(link.exitStatus(4s)) << "the web link ended with its first page: " << link.log();
  asio::io_context io;
  tcp::socket browser(io);
  ASSERT_TRUE(link.connectClient(browser));
  asio::write(browser, asio::buffer(std::string("GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")));
  std::string reply;
  boost::system::error_code ec;
  asio::read(browser, asio::dynamic_buffer(reply), ec);
  EXPECT_TRUE(reply.ends_with(page)) << reply;
  EXPECT_EQ(link.log().find("no connection has been open for"), std::string::npos) << link.log();
  EXPECT_EQ(link.handler().stop(), 128 + SIGTERM);
}

TEST(TcpTunnelClients, RemoteDesktopLinkStartsTheLauncherWithTheTunnelsAddressOnly) {
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"desk=rdp,target=echo"}}, "desk"));
  auto args = waitForFile(link.dir.path() + "/rdp-args", 15s);
  ASSERT_TRUE(args) << link.log();
  ASSERT_TRUE(args->starts_with("/v:127.0.0.1:")) << *args;
  EXPECT_EQ(std::count(args->begin(), args->end(), '\n'), 1) << "one argument only: " << *args;
  EXPECT_FALSE(std::filesystem::exists(link.dir.path() + "/opened")) << "a URL was opened too";

  int port = std::stoi(args->substr(std::string("/v:127.0.0.1:").size()));
  asio::io_context io;
  tcp::socket client(io);
  client.connect(loopback(port));
  EXPECT_EQ(roundTrip(client, "desktop bytes"), "desktop bytes");
  client.close();
  // The Remote Desktop client's reconnection, after the pause it takes between attempts.
  EXPECT_FALSE(link.exitStatus(5s)) << "the link ended before the client could reconnect: " << link.log();
  tcp::socket again(io);
  again.connect(loopback(port));
  EXPECT_EQ(roundTrip(again, "reconnected"), "reconnected");
  EXPECT_EQ(link.handler().stop(), 128 + SIGTERM);
}

// Starts `link` to the echo with the notification `notice` (its JSON) slipped in behind the first
// four bytes back, and connects `client` through that first echo.
void startWithNotice(TunnelLink& link, Environment env, const std::string& notice, tcp::socket& client) {
  // A notification lock of this test's own, whatever else runs on the machine.
  env.set["XDG_RUNTIME_DIR"] = link.dir.path();
  ASSERT_TRUE(link.start({.tokens = {"echo=telnet,target=echo"}, .injections = {"primary:to=4:1:" + notice}}, "echo", env));
  ASSERT_TRUE(link.connectClient(client));
  EXPECT_EQ(roundTrip(client, "ping"), "ping");
  EXPECT_TRUE(link.relay().waitFor("primary inject type=1"));
}

TEST(TcpTunnelClients, ANotificationShowsItsBoxWhileDataKeepsFlowing) {
  TunnelLink link;
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_NO_FATAL_FAILURE(startWithNotice(
      link, {}, "{\"level\":\"ERROR\",\"title\":\"Relay notice\",\"message\":\"Back at noon\"}", client));
  EXPECT_EQ(roundTrip(client, "pong"), "pong");
  // Headless, the box is its one line on standard error, with the error kind.
  for (int i = 0; i < 250 && link.log().find("error: Relay notice: Back at noon\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(link.log().find("error: Relay notice: Back at noon\n"), std::string::npos) << link.log();
  EXPECT_TRUE(std::filesystem::exists(link.dir.path() + "/halvora.notify.lock"));
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

// A notification of 65,000 bytes that are not UTF-8, each of which the box shows as U+FFFD: three
// times its size, past what one argument of the box program may hold (128 KiB). The box program
// starts all the same, with the text cut to 8 KiB as shown and ending in an ellipsis, and no line
// the program writes reaches 16 KiB.
TEST(TcpTunnelClients, AHugeNotificationOfBadBytesShowsABoxOfBoundedText) {
  TunnelLink link;
  std::string tools = link.dir.path() + "/tools";
  std::filesystem::create_directory(tools);
  std::string args = link.dir.path() + "/zenity.args";
  writeScript(tools + "/zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args + ".part'\nmv '" + args + ".part' '" + args + "'\n");
  Environment env;
  env.set["DISPLAY"] = ":99";
  env.pathFirst.push_back(tools);
  std::string bad(65000, '\xFF');
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_NO_FATAL_FAILURE(startWithNotice(link, env, "{\"title\":\"Huge\",\"message\":\"" + bad + "\"}", client));

  auto shown = waitForFile(args, 10s);
  ASSERT_TRUE(shown.has_value()) << "the box program never started: " << link.log().substr(0, 2000);
  std::string text;
  std::istringstream lines(*shown);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("--text=")) text = line.substr(7);
  }
  const std::string replacement = "\xEF\xBF\xBD", ellipsis = "\xE2\x80\xA6";
  EXPECT_LE(text.size(), 8192u);
  EXPECT_GE(text.size(), 8000u);
  EXPECT_TRUE(text.starts_with(replacement + replacement)) << text.substr(0, 12);
  EXPECT_TRUE(text.ends_with(ellipsis));
  EXPECT_NE(shown->find("--title=Huge\n"), std::string::npos);
  std::istringstream log(link.log());
  for (std::string line; std::getline(log, line);) EXPECT_LT(line.size(), 16384u) << line.substr(0, 200);
  EXPECT_EQ(roundTrip(client, "pong"), "pong");
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(link.exitStatus(), 0) << link.log().substr(0, 2000);
}

TEST(TcpTunnelClients, AnEmptyDataFrameWritesNothingAndTheTunnelGoesOn) {
  TunnelLink link;
  // The relay slips an empty data frame in right after the first four bytes it sends.
  ASSERT_TRUE(link.start({.tokens = {"echo=telnet,target=echo"}, .injections = {"primary:to=4:0:"}}, "echo"));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  EXPECT_EQ(roundTrip(client, "ping"), "ping");
  EXPECT_TRUE(link.relay().waitFor("primary inject type=0"));
  EXPECT_EQ(roundTrip(client, "pong"), "pong");
  client.shutdown(tcp::socket::shutdown_send);
  // Nothing but the echo arrives: the empty frame added no byte.
  boost::system::error_code end;
  std::uint8_t extra[16];
  EXPECT_EQ(client.read_some(asio::buffer(extra), end), 0u);
  EXPECT_EQ(end, asio::error::eof);
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

TEST(TcpTunnelClients, EachConnectionToThePortIsCarriedOnATunnelOfItsOwn) {
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"one=telnet,target=echo"}}, "one"));
  auto port = link.openedPort();
  ASSERT_TRUE(port);
  asio::io_context io;
  tcp::socket first(io);
  first.connect(loopback(*port));
  EXPECT_EQ(roundTrip(first, "first"), "first");

  tcp::socket second(io);
  second.connect(loopback(*port));
  EXPECT_EQ(roundTrip(second, "second"), "second");
  EXPECT_EQ(roundTrip(first, "still first"), "still first");
  EXPECT_EQ(link.relay().settledCount("primary tunnel "), 2u);

  // The first one's end is not the link's: the second goes on, and a third is still served.
  first.close();
  EXPECT_EQ(roundTrip(second, "second again"), "second again");
  tcp::socket third(io);
  third.connect(loopback(*port));
  EXPECT_EQ(roundTrip(third, "third"), "third");
  second.close();
  third.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
}

TEST(TcpTunnelClients, ARelayGoneWhenTheClientConnectsIsLoggedAndEndsWithAFailure) {
  TunnelLink link;
  ASSERT_TRUE(link.start({.tokens = {"gone=telnet,target=echo"}}, "gone"));
  auto port = link.openedPort();
  ASSERT_TRUE(port);
  link.relay().stop();

  asio::io_context io;
  tcp::socket client(io);
  client.connect(loopback(*port));
  std::uint8_t nothing[16];
  boost::system::error_code end;
  client.read_some(asio::buffer(nothing), end);
  EXPECT_EQ(end, asio::error::eof) << "the client was not turned away";
  EXPECT_EQ(link.exitStatus(), 1);
  EXPECT_NE(link.log().find("TLS connect failed: unable to connect (no proxy set)\n"), std::string::npos) << link.log();
}

}  // namespace
}  // namespace hv::test
