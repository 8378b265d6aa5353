// The program's relay connections through a proxy named in the environment: squid with CONNECT
// (open, with Basic credentials, and letting only the fallback's port through), a proxy that sends
// interim replies first, a SOCKS5 server by address and by name, no_proxy, a proxy that is down and
// an address whose password is never shown; and through the desktop's PAC script, read by libproxy
// with its plugins: one that names a proxy, ones that loop, never come or cannot be read, and
// lists whose next entry is taken when a proxy cannot be reached; and what the box says when no
// way reaches the relay.

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/proxy.hpp"
#include "support/handler_run.hpp"
#include "support/proxy_servers.hpp"
#include "support/relay_standin.hpp"
#include "support/ws_peer.hpp"
#include "tunnel_link.hpp"

namespace hv::test {
namespace {

using testing::AllOf;
using testing::Contains;
using testing::Each;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

const std::string primary = HV_TEST_RELAY_PRIMARY;    // localhost:port
const std::string fallback = HV_TEST_RELAY_FALLBACK;  // 127.0.0.1:port

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

const std::string ftpRefused = "FTP is not supported through this tunnel. Use SFTP instead.";

// The stand-in's environment with `proxy` as https_proxy, the way a user's shell would set it.
Environment throughProxy(const RelayStandin& relay, const std::string& proxy) {
  Environment env = relay.handlerEnvironment();
  env.set["https_proxy"] = proxy;
  for (const char* name : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) env.unset.push_back(name);
  return env;
}

// Reads exactly `total` bytes, or what came before the stream ended.
Transfer receiveExactly(tcp::socket& socket, std::uint64_t total) {
  Transfer got;
  Digest digest;
  std::vector<std::uint8_t> piece(65536);
  while (got.bytes < total) {
    boost::system::error_code ec;
    std::size_t n = socket.read_some(
        asio::buffer(piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - got.bytes))), ec);
    digest.add(piece.data(), n);
    got.bytes += n;
    if (ec) {
      got.endedWith = ec;
      break;
    }
  }
  got.sha256 = digest.hex();
  return got;
}

std::string protocolError(const std::string& text) { return errorBox("Error getting protocol for token", text); }

TEST(RelayThroughSquid, QueryTunnelAndBridgeAllPassThroughIt) {
  Squid squid({.connectPorts = {portOf(primary), portOf(fallback)}});
  ASSERT_TRUE(squid.start());
  const std::string proxy = "http://" + squid.address();

  {
    SCOPED_TRACE("the protocol query");
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    HandlerRun run = runHandler({"hv://abc"}, throughProxy(relay, proxy));
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported", ftpRefused)));
    // Inside the tunnel the relay sees the handshake exactly as without a proxy.
    EXPECT_TRUE(relay.waitFor("primary tls-ok sni=localhost "));
    // The query's and the one dialed alongside it for the tunnel, closed unused.
    EXPECT_THAT(squid.connects(2), ElementsAre("TCP_TUNNEL/200 " + primary, "TCP_TUNNEL/200 " + primary));
  }
  {
    SCOPED_TRACE("a TCP tunnel carries data both ways intact");
    constexpr std::uint64_t bulk = 2 * 1024 * 1024;
    // Both directions at once; each end hangs up only once it has all the other's bytes, as the
    // tunnel ends with either side.
    Transfer served, got;
    OneShotService service([&](tcp::socket& target) {
      std::thread sender([&] { served = sendPattern(target, bulk, 7); });
      got = receiveExactly(target, bulk);
      sender.join();
    });
    TunnelLink link;
    Environment env;
    env.set["https_proxy"] = proxy;
    ASSERT_TRUE(link.start({.tokens = {"tun=telnet,target=" + service.target()}}, "tun", env));
    asio::io_context io;
    tcp::socket client(io);
    ASSERT_TRUE(link.connectClient(client));
    Transfer sent;
    std::thread sender([&] { sent = sendPattern(client, bulk, 8); });
    Transfer received = receiveExactly(client, bulk);
    sender.join();
    service.join();
    client.close();
    EXPECT_EQ(link.exitStatus(), 0) << link.log();
    EXPECT_EQ(received.bytes, bulk);
    EXPECT_EQ(received.sha256, served.sha256);
    EXPECT_EQ(got.bytes, bulk);
    EXPECT_EQ(got.sha256, sent.sha256);
    // The query, the tunnel, and the spare kept for a later connection: three more CONNECTs, all
    // tunnelled.
    EXPECT_THAT(squid.connects(5), AllOf(SizeIs(5), Each("TCP_TUNNEL/200 " + primary)));
  }
  {
    SCOPED_TRACE("a VNC bridge");
    TunnelLink link;
    Environment env;
    env.set["https_proxy"] = proxy;
    ASSERT_TRUE(link.start({.tokens = {"vnc=vnc,target=echo"}}, "vnc", env));
    auto port = link.openedPort();
    ASSERT_TRUE(port);
    asio::io_context io;
    tcp::socket page(io);
    page.connect(loopback(*port));
    std::string host = "127.0.0.1:" + std::to_string(*port);
    asio::write(page, asio::buffer("GET /websockify HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                   "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    ASSERT_THAT(readHttpHead(page), testing::StartsWith("HTTP/1.1 101 "));
    std::string text(10 * 1024, 'q');
    asio::write(page, asio::buffer(encodeClientFrame({.opcode = 0x2, .payload = WsBytes(text.begin(), text.end())})));
    auto back = readServerFrame(page);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_TRUE(std::string(back->payload.begin(), back->payload.end()) == text) << back->payload.size() << " bytes came back";
    asio::write(page, asio::buffer(encodeClientFrame({.opcode = 0x8, .payload = closePayload(1001)})));
    EXPECT_EQ(link.exitStatus(), 0) << link.log();
    EXPECT_THAT(squid.connects(8), AllOf(SizeIs(8), Each("TCP_TUNNEL/200 " + primary)));
  }
}

TEST(RelayThroughSquid, BasicCredentialsFromTheProxyAddress) {
  Squid squid({.connectPorts = {portOf(primary), portOf(fallback)}, .users = {{"al@corp", "p:ss w%rd"}}});
  ASSERT_TRUE(squid.start());
  struct Case {
    const char* what;
    std::string proxy;
    std::string box;
  };
  const std::string at = squid.address();
  const Case cases[] = {
      {"right credentials, percent-encoded", "http://al%40corp:p%3Ass%20w%25rd@" + at,
       errorBox("Protocol Not Supported", ftpRefused)},
      {"wrong password", "http://al%40corp:wrong@" + at,
       protocolError("unable to connect: proxy " + at + " refused the credentials given for it")},
      {"no credentials", "http://" + at, protocolError("unable to connect: proxy " + at + " asks for authentication (Basic)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    HandlerRun run = runHandler({"hv://abc"}, throughProxy(relay, c.proxy));
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(c.box));
    EXPECT_THAT(run.result.err, testing::Not(HasSubstr("wrong")));
    EXPECT_THAT(run.result.err, testing::Not(HasSubstr("w%rd")));
  }
}

// A proxy that lets CONNECT reach only the fallback's port, as squid's default SSL_ports does for
// 443: the primary is refused twice, the fallback answers, and the tunnel goes straight to it.
TEST(RelayThroughSquid, OnlyTheFallbacksPortLeadsToTheFallback) {
  Squid squid({.connectPorts = {portOf(fallback)}});
  ASSERT_TRUE(squid.start());
  TempDir desktop("hv-desktop");
  OneShotService service([](tcp::socket& target) {
    asio::write(target, asio::buffer(std::string("hello")));
    receiveAll(target);
  });
  TunnelLink link;
  Environment env;
  env.set["https_proxy"] = "http://" + squid.address();
  ASSERT_TRUE(link.start({.tokens = {"abc=telnet,target=" + service.target()}}, "abc", env));
  asio::io_context io;
  tcp::socket client(io);
  ASSERT_TRUE(link.connectClient(client));
  char hello[5];
  asio::read(client, asio::buffer(hello));
  EXPECT_EQ(std::string(hello, 5), "hello");
  client.close();
  EXPECT_EQ(link.exitStatus(), 0) << link.log();
  EXPECT_TRUE(link.relay().waitFor("fallback query token=abc answer=telnet"));
  EXPECT_TRUE(link.relay().waitFor("fallback tunnel token=abc"));
  EXPECT_EQ(link.relay().settledCount("primary"), 0u);
  // The query's dial is refused the primary twice; the spare dialed ahead alongside it adds one
  // attempt there at most (none when the query has given up on the primary first). The query and
  // the tunnel's connection (the spare, or a dial made for the client) and the spare for a later
  // connection reach the fallback.
  auto connects = squid.connects(5);
  auto denied = std::count(connects.begin(), connects.end(), "TCP_DENIED/403 " + primary);
  EXPECT_TRUE(denied == 2 || denied == 3) << denied;
  EXPECT_EQ(std::count(connects.begin(), connects.end(), "TCP_TUNNEL/200 " + fallback), 3);
  EXPECT_EQ(connects.size(), static_cast<std::size_t>(denied) + 3);
}

TEST(RelayThroughSquid, RefusedEverywhereTheBoxSaysWhatTheProxySaid) {
  Squid squid({.connectPorts = {1}});
  ASSERT_TRUE(squid.start());
  RelayStandin relay({.tokens = {"abc=ftp"}});
  ASSERT_TRUE(relay.start());
  HandlerRun run = runHandler({"hv://abc"}, throughProxy(relay, "http://" + squid.address()));
  expectNormalEnd(run);
  EXPECT_THAT(run.boxes, ElementsAre(protocolError("unable to connect: proxy " + squid.address() +
                                                   " refused CONNECT to " + fallback + ": 403 Forbidden")));
  // Two refusals per endpoint for the query's dial, and as many for the tunnel's dialed alongside
  // it, less what it skips of endpoints the query's dial had already given up on.
  EXPECT_THAT(squid.connects(4).size(), AllOf(testing::Ge(4u), testing::Le(8u)));
  EXPECT_EQ(relay.settledCount("primary accept"), 0u);
}

TEST(RelayThroughSocks, ByAddressAndByName) {
  struct Case {
    const char* scheme;
    std::map<std::string, std::string> users;
    std::string credentials;
    std::string request;
  };
  const Case cases[] = {
      {"socks5", {}, "", "address 127.0.0.1:" + std::to_string(portOf(primary))},
      {"socks5h", {}, "", "name " + primary},
      {"socks5h", {{"al", "secret"}}, "al:secret@", "name " + primary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.users.empty() ? "" : " with credentials"));
    SocksServer socks(c.users);
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    Environment env = throughProxy(relay, "");
    env.set.erase("https_proxy");
    env.unset.push_back("https_proxy");
    env.set["ALL_PROXY"] = std::string(c.scheme) + "://" + c.credentials + "127.0.0.1:" + std::to_string(socks.port());
    std::erase(env.unset, "ALL_PROXY");
    HandlerRun run = runHandler({"hv://abc"}, env);
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported", ftpRefused)));
    // The query's connection and the one dialed alongside it for the tunnel.
    EXPECT_THAT(socks.requests(), ElementsAre(c.request, c.request));
    EXPECT_TRUE(relay.waitFor("primary tls-ok sni=localhost "));
  }
}

TEST(RelayThroughSocks, RefusedCredentialsNameTheProxy) {
  SocksServer socks(std::map<std::string, std::string>{{"al", "secret"}});
  RelayStandin relay({.tokens = {"abc=ftp"}});
  ASSERT_TRUE(relay.start());
  std::string at = "127.0.0.1:" + std::to_string(socks.port());
  HandlerRun run = runHandler({"hv://abc"}, throughProxy(relay, "socks5h://al:guess@" + at));
  expectNormalEnd(run);
  EXPECT_THAT(run.boxes, ElementsAre(protocolError("unable to connect: proxy " + at + " refused the credentials given for it")));
  EXPECT_THAT(run.result.err, testing::Not(HasSubstr("guess")));
}

TEST(RelayProxySetting, NoProxyAndHttpProxyGoDirectAndADeadProxyIsNamed) {
  Squid squid({.connectPorts = {portOf(primary), portOf(fallback)}});
  ASSERT_TRUE(squid.start());
  {
    SCOPED_TRACE("no_proxy lists the primary's host");
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    Environment env = throughProxy(relay, "http://" + squid.address());
    env.set["NO_PROXY"] = "example.org, localhost";
    std::erase(env.unset, "NO_PROXY");
    HandlerRun run = runHandler({"hv://abc"}, env);
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported", ftpRefused)));
    EXPECT_TRUE(relay.waitFor("primary query token=abc"));
    EXPECT_THAT(squid.connects(), IsEmpty());
  }
  {
    // libproxy, asked where the environment names no proxy for https, would take http_proxy.
    SCOPED_TRACE("http_proxy alone is not for the relay");
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    Environment env = throughProxy(relay, "");
    env.set.erase("https_proxy");
    env.unset.push_back("https_proxy");
    env.unset.push_back("HTTPS_PROXY");
    env.set["http_proxy"] = "http://" + squid.address();
    HandlerRun run = runHandler({"hv://abc"}, env);
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported", ftpRefused)));
    EXPECT_TRUE(relay.waitFor("primary query token=abc"));
    EXPECT_THAT(squid.connects(), IsEmpty());
  }
  {
    SCOPED_TRACE("a setting that is no proxy address");
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    HandlerRun run = runHandler({"hv://abc"}, throughProxy(relay, "http://al:sekret@proxy.example:port"));
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(protocolError(
                               "unable to connect: the https_proxy setting: proxy address has a malformed port")));
    EXPECT_THAT(run.result.err, testing::Not(HasSubstr("sekret")));
    EXPECT_EQ(relay.settledCount("primary accept"), 0u);
  }
  {
    SCOPED_TRACE("a proxy that is down");
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    std::string dead = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
    HandlerRun run = runHandler({"hv://abc"}, throughProxy(relay, "http://" + dead));
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(protocolError("unable to connect: proxy " + dead +
                                                     " cannot be reached: connection refused")));
    EXPECT_EQ(relay.settledCount("primary accept"), 0u);
  }
}

// A password that holds "://" or "/", left unescaped: the box says how to write it, and neither
// the box nor the log names any part of it, nor the user.
TEST(RelayProxySetting, TheLeakingProxyAddressShowsNoPassword) {
  for (const char* address : {"alice:pa://ss@127.0.0.1:3128", "http://alice:4711/ss@127.0.0.1:3128"}) {
    SCOPED_TRACE(address);
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    HandlerRun run = runHandler({"hv://abc"}, throughProxy(relay, address));
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(protocolError(
                               "unable to connect: the https_proxy setting: proxy address has \"@\" after its host "
                               "(write \"/\", \"?\" and \"#\" in a password as %2F, %3F and %23)")));
    for (const char* secret : {"alice", "pa:", "//ss", "4711"}) EXPECT_THAT(run.result.err, testing::Not(HasSubstr(secret)));
    EXPECT_EQ(relay.settledCount("primary accept"), 0u);
  }
}

// A proxy that answers CONNECT with interim replies before its grant, as HTTP allows any server
// to: the tunnel is granted all the same, for the query and for the connection dialed alongside it.
TEST(RelayThroughProxy, InterimRepliesBeforeTheGrantArePassedOver) {
  for (const char* interim : {"HTTP/1.1 100 Continue\r\n\r\n",
                              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Queue: 1\r\n\r\n"}) {
    SCOPED_TRACE(interim);
    ConnectProxy proxy(interim);
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    HandlerRun run = runHandler({"hv://abc"}, throughProxy(relay, "http://" + proxy.address()));
    expectNormalEnd(run);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported", ftpRefused)));
    EXPECT_TRUE(relay.waitFor("primary query token=abc"));
    EXPECT_THAT(proxy.targets(), ElementsAre(primary, primary));
  }
}

// The desktop's PAC script, as libproxy reads http_proxy="pac+URL" when no desktop names a setting
// (the program itself takes http_proxy for no relay address).
Environment throughPac(const RelayStandin& relay, const std::string& pacUrl) {
  Environment env = throughProxy(relay, "");
  env.set.erase("https_proxy");
  env.unset.push_back("https_proxy");
  env.unset.push_back("HTTP_PROXY");
  env.set["http_proxy"] = "pac+" + pacUrl;
  return env;
}

// A click on hv://abc with `env`, which ends as usual within `bound`.
HandlerRun clickWithin(const Environment& env, std::chrono::steady_clock::duration bound) {
  auto started = std::chrono::steady_clock::now();
  HandlerRun run = runHandler({"hv://abc"}, env, 30s);
  auto took = std::chrono::steady_clock::now() - started;
  expectNormalEnd(run);
  EXPECT_LT(took, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  return run;
}

std::string pacAnswering(const std::string& answer) {
  return "function FindProxyForURL(url, host) { return \"" + answer + "\"; }";
}

TEST(RelayProxySetting, TheProxyAPacScriptNamesIsTaken) {
  Squid squid({.connectPorts = {portOf(primary), portOf(fallback)}});
  ASSERT_TRUE(squid.start());
  PacServer pac(pacAnswering("PROXY " + squid.address() + "; DIRECT"));
  RelayStandin relay({.tokens = {"abc=ftp"}});
  ASSERT_TRUE(relay.start());
  HandlerRun run = runHandler({"hv://abc"}, throughPac(relay, pac.url()));
  expectNormalEnd(run);
  EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported", ftpRefused)));
  EXPECT_THAT(squid.connects(2), ElementsAre("TCP_TUNNEL/200 " + primary, "TCP_TUNNEL/200 " + primary));
  EXPECT_THAT(run.logs, testing::Not(Contains(HasSubstr("proxy setting"))));
}

// The desktop's setting is looked up within its limit, whatever the PAC script or its server do:
// a lookup cut off, or an answer libproxy cannot read, counts as no setting, the relay is reached
// directly, and one log line says why. The box comes within the lookup's limit and one attempt's,
// not never: before the limit, a looping script held the click for good.
TEST(RelayProxySetting, PacScriptsThatNeverAnswerAreCutOffWithinTheLookupLimit) {
  const std::string cutOff = "the lookup took longer than 2 s and was cut off; taken as no setting";
  struct Case {
    const char* what;
    std::optional<std::string> script;  // none: a server that takes the request and never answers
    std::string notice;
  };
  const Case cases[] = {
      {"a PAC script that loops", "function FindProxyForURL(url, host) { while (true) {} }", cutOff},
      {"a PAC server that never answers", std::nullopt, cutOff},
      {"a PAC answer libproxy cannot read", pacAnswering("HTTPS 127.0.0.1:1"),
       "the PAC script answered with proxies of a kind libproxy cannot read (\"HTTPS\"), taken as a direct connection"},
      {"a PAC answer that is no answer", pacAnswering("garbage"),
       "the PAC script answered with proxies of a kind libproxy cannot read (\"GARBAGE\"), taken as a direct connection"},
  };
  // The lookup's limit, then one attempt (3 s) to reach the relay, which answers at once; the rest
  // is margin for a loaded machine.
  const auto bound = hv::platform::systemProxyLookupLimit + 3s + 3s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PacServer pac(c.script);
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    HandlerRun run = clickWithin(throughPac(relay, pac.url()), bound);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported", ftpRefused)));
    EXPECT_TRUE(relay.waitFor("primary query token=abc"));
    // libproxy did ask the PAC server: the test played what it means to.
    EXPECT_GE(pac.requests(), 1u);
    // Once, though the query's dial and the one alongside it each looked the setting up.
    EXPECT_EQ(std::count_if(run.logs.begin(), run.logs.end(),
                            [](const std::string& line) { return line.find("proxy setting") != std::string::npos; }),
              1)
        << run.result.err;
    EXPECT_THAT(run.logs, Contains(HasSubstr("the system's proxy setting: " + c.notice)));
  }
}

// A PAC script's answer is a list: a proxy that cannot be reached gives its turn to the next entry
// within the same attempt, so the relay is reached the way the script gives after it. Before, only
// the first entry was taken and the box named the dead proxy. The bound: the lookup's limit and
// one attempt, with margin: a proxy that refuses gives its turn at once, one that never answers
// after its share of the attempt.
TEST(RelayProxySetting, APacScriptsNextEntryIsTakenWhenAProxyCannotBeReached) {
  Squid squid({.connectPorts = {portOf(primary), portOf(fallback)}});
  ASSERT_TRUE(squid.start());
  const std::string dead = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  UnansweringProxy silent;
  struct Case {
    std::string answer;
    std::vector<std::string> throughSquid;  // the CONNECTs squid saw
  };
  const Case cases[] = {
      {"PROXY " + dead + "; DIRECT", {}},
      // The silent proxy takes its share of the attempt, half of 3 s, and the rest is direct's.
      {"PROXY " + silent.address() + "; DIRECT", {}},
      {"PROXY " + dead + "; PROXY " + squid.address(), {"TCP_TUNNEL/200 " + primary, "TCP_TUNNEL/200 " + primary}},
  };
  const auto bound = hv::platform::systemProxyLookupLimit + 3s + 3s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    PacServer pac(pacAnswering(c.answer));
    RelayStandin relay({.tokens = {"abc=ftp"}});
    ASSERT_TRUE(relay.start());
    HandlerRun run = clickWithin(throughPac(relay, pac.url()), bound);
    EXPECT_THAT(run.boxes, ElementsAre(errorBox("Protocol Not Supported", ftpRefused)));
    EXPECT_TRUE(relay.waitFor("primary query token=abc"));
    // The query's connection and the one dialed alongside it for the tunnel.
    if (c.throughSquid.empty()) {
      EXPECT_THAT(squid.connects(), IsEmpty());
    } else {
      EXPECT_THAT(squid.connects(c.throughSquid.size()), ElementsAreArray(c.throughSquid));
    }
  }
}

// When no way of the setting reaches the relay, the box names the last proxy that failed, from a
// PAC script as from the environment; and where no proxy was used, it says that none was set.
// Before, a PAC script's second proxy was never tried, and the box never said that the relay was
// tried without one. The bound: the lookup's limit and four attempts (3 s each) at most; every
// connection here is refused at once.
TEST(RelayProxySetting, TheBoxNamesTheLastProxyThatFailedOrThatNoneWasSet) {
  const std::string dead = "127.0.0.1:" + std::to_string(unusedLoopbackPort());
  const std::string dead2 = "127.0.0.2:" + std::to_string(unusedLoopbackPort());
  auto unreachable = [](const std::string& at) {
    return protocolError("unable to connect: proxy " + at + " cannot be reached: connection refused");
  };
  struct Case {
    const char* what;
    std::optional<std::string> pacAnswer;  // none: no proxy setting at all
    std::string box;
  };
  const Case cases[] = {
      {"a PAC script's one proxy", "PROXY " + dead, unreachable(dead)},
      {"a PAC script's two proxies", "PROXY " + dead + "; PROXY " + dead2, unreachable(dead2)},
      {"a PAC script's proxy, then direct", "PROXY " + dead + "; DIRECT", unreachable(dead)},
      {"a PAC script that says direct", "DIRECT", protocolError("unable to connect (no proxy set)")},
      {"no proxy set", std::nullopt, protocolError("unable to connect (no proxy set)")},
  };
  const auto bound = hv::platform::systemProxyLookupLimit + 4 * 3s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The relay is down: nothing listens at its endpoints.
    RelayStandin relay({.tokens = {"abc=ftp"}});
    std::optional<PacServer> pac;
    Environment env;
    if (c.pacAnswer) {
      pac.emplace(pacAnswering(*c.pacAnswer));
      env = throughPac(relay, pac->url());
    } else {
      env = throughProxy(relay, "");
      env.set.erase("https_proxy");
      env.unset.insert(env.unset.end(), {"https_proxy", "http_proxy", "HTTP_PROXY"});
    }
    HandlerRun run = clickWithin(env, bound);
    EXPECT_THAT(run.boxes, ElementsAre(c.box));
  }
}

}  // namespace
}  // namespace hv::test
