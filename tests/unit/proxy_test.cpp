// The way to the relay through a proxy: the environment read as curl reads it, no_proxy, the
// CONNECT reply, SOCKS5 messages, and whole exchanges with scripted proxies on loopback.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/attempt.hpp"
#include "relay/dial_table.hpp"
#include "relay/proxy_dialog.hpp"
#include "relay/proxy_setting.hpp"
#include "relay/proxy_tunnel.hpp"
#include "support/memory_stream.hpp"

namespace hv::relay {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using testing::HasSubstr;
using testing::Not;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

EnvironmentLookup lookupIn(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

std::string describe(const Result<ProxyRoute>& route) {
  if (!route) return "error: " + route.error().message;
  if (!route->named) return "unnamed";
  if (!route->proxy) return "direct";
  const char* kinds[] = {"http", "socks5", "socks5h"};
  std::string text = std::string(kinds[static_cast<int>(route->proxy->kind)]) + " " + route->proxy->name();
  if (route->proxy->user) text += " user=" + *route->proxy->user;
  if (route->proxy->password) text += " password=" + *route->proxy->password;
  return text;
}

TEST(ProxyEnvironment, ReadAsCurlReadsItForAnHttpsAddress) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string host, port;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing set", {}, "relay.example.net", "5003", "unnamed"},
      {"http_proxy is for http addresses only", {{"http_proxy", "http://p:3128"}}, "relay.example.net", "5003", "unnamed"},
      {"https_proxy", {{"https_proxy", "http://p:3128"}}, "relay.example.net", "5003", "http p:3128"},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", "http://p:3128"}}, "relay.example.net", "5003", "http p:3128"},
      {"lower case first", {{"https_proxy", "http://low:1"}, {"HTTPS_PROXY", "http://up:2"}}, "r", "443", "http low:1"},
      {"an empty value counts as unset",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://up:2"}}, "r", "443", "http up:2"},
      {"all_proxy after https", {{"all_proxy", "socks5://s:1080"}}, "r", "443", "socks5 s:1080"},
      {"ALL_PROXY", {{"ALL_PROXY", "socks5h://s"}}, "r", "443", "socks5h s:1080"},
      {"https_proxy before all_proxy", {{"all_proxy", "socks5://s:1"}, {"HTTPS_PROXY", "http://h:2"}}, "r", "443", "http h:2"},
      {"no scheme means http, no port 1080", {{"https_proxy", "proxy.corp"}}, "r", "443", "http proxy.corp:1080"},
      {"credentials percent-decoded",
       {{"https_proxy", "http://al%40ice:p%3Ass%20w@p:3128/"}}, "r", "443", "http p:3128 user=al@ice password=p:ss w"},
      {"user without password", {{"https_proxy", "http://bob@p:3128"}}, "r", "443", "http p:3128 user=bob"},
      {"IPv6 proxy", {{"https_proxy", "http://[::1]:3128"}}, "r", "443", "http [::1]:3128"},
      {"loopback relay still goes through the proxy", {{"https_proxy", "http://p:3128"}}, "127.0.0.1", "443", "http p:3128"},
      {"localhost too", {{"https_proxy", "http://p:3128"}}, "localhost", "443", "http p:3128"},
      {"no_proxy sends it direct", {{"https_proxy", "http://p:3128"}, {"no_proxy", "localhost"}}, "localhost", "443", "direct"},
      {"NO_PROXY when no_proxy is unset", {{"https_proxy", "http://p:3128"}, {"NO_PROXY", "localhost"}}, "localhost", "443", "direct"},
      {"no_proxy before NO_PROXY",
       {{"https_proxy", "http://p:3128"}, {"no_proxy", "other"}, {"NO_PROXY", "localhost"}}, "localhost", "443", "http p:3128"},
      {"no_proxy alone names nothing", {{"no_proxy", "*"}}, "r", "443", "unnamed"},
      {"unsupported scheme", {{"https_proxy", "https://p:3128"}}, "r", "443",
       "error: the https_proxy setting: proxy scheme \"https\" is not supported (http, socks5 and socks5h are)"},
      {"bad port", {{"ALL_PROXY", "http://p:99999"}}, "r", "443", "error: the ALL_PROXY setting: proxy address has a malformed port"},
      {"bad escape in the password", {{"https_proxy", "http://u:secret%zz@p:1"}}, "r", "443",
       "error: the https_proxy setting: proxy address has a malformed password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(environmentProxy(lookupIn(c.env), c.host, c.port)), c.expected);
  }
}

TEST(ProxyEnvironment, NoProxyMatches) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool matches;
  };
  const Case cases[] = {
      {"*", "relay.example.net", "5003", true},
      {"other.net, *", "relay.example.net", "5003", true},
      {"example.net", "relay.example.net", "5003", true},
      {".example.net", "relay.example.net", "5003", true},
      {"example.net", "example.net", "5003", true},
      {".example.net", "example.net", "5003", true},
      {"ample.net", "relay.example.net", "5003", false},
      {"relay.example.net.", "RELAY.Example.NET", "443", true},
      {"relay.example.net", "relay.example.net.", "443", true},
      {"net.example", "relay.example.net", "443", false},
      {"a.com,b.com c.com\tlocalhost", "localhost", "443", true},
      {"relay.example.net:5003", "relay.example.net", "5003", true},
      {"relay.example.net:5003", "relay.example.net", "443", false},
      {"127.0.0.1", "127.0.0.1", "443", true},
      {"127.0.0.1", "localhost", "443", false},
      {"localhost", "127.0.0.1", "443", false},
      {"127.0.0.1:443", "127.0.0.1", "443", true},
      {"127.0.0.1:443", "127.0.0.1", "5003", false},
      {"127.0.0.0/8", "127.1.2.3", "443", true},
      {"10.0.0.0/8", "127.1.2.3", "443", false},
      {"192.168.4.0/22", "192.168.7.255", "443", true},
      {"192.168.4.0/22", "192.168.8.0", "443", false},
      {"0.0.0.0/0", "203.0.113.9", "443", true},
      {"10.0.0.0/8", "relay.example.net", "443", false},
      {"::1", "::1", "443", true},
      {"[::1]", "[::1]", "443", true},
      {"[::1]:443", "::1", "443", true},
      {"[::1]:443", "::1", "5003", false},
      {"2001:db8::/32", "2001:db8:1::5", "443", true},
      {"[2001:db8::]/32", "2001:db8:1::5", "443", true},
      {"2001:db8::/32", "2001:db9::5", "443", false},
      {"0:0::1", "::1", "443", true},
      {"127.0.0.0/8", "::1", "443", false},
      {"", "relay.example.net", "443", false},
      {",,", "relay.example.net", "443", false},
      {".", "relay.example.net", "443", false},
      {"127.0.0.1/99", "127.0.0.1", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.matches)
        << "no_proxy=\"" << c.list << "\" host " << c.host << " port " << c.port;
  }
}

TEST(ProxyAddress, ErrorsNeverRepeatTheAddress) {
  for (const char* text : {"http://user:hunter2@", "ftp://user:hunter2@p:1", "http://user:hunter2@[::1:3128",
                           "http://user:hunter2@p:x", "http://user:hunter2@[nothost]:1"}) {
    auto parsed = parseProxyAddress(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("hunter2")));
    EXPECT_THAT(parsed.error().message, Not(HasSubstr("user")));
  }
}

// Feeds `reply` to a reader in pieces of `piece` bytes; the outcome as one line.
std::string readReply(const std::string& reply, std::size_t piece, bool thenEnd) {
  ConnectReplyReader reader;
  for (std::size_t at = 0; at < reply.size(); at += piece) {
    auto taken = reader.put(std::span<const char>(reply.data() + at, std::min(piece, reply.size() - at)));
    if (!taken) return "error: " + taken.error().message;
  }
  if (thenEnd && !reader.done()) {
    if (auto end = reader.putEnd(); !end) return "error: " + end.error().message;
  }
  if (!reader.done()) return "incomplete";
  const auto& r = reader.reply();
  std::string text = std::to_string(r.status) + " " + r.reason;
  for (const auto& challenge : r.challenges) text += " [" + challenge + "]";
  if (!reader.leftover().empty()) text += " leftover=" + std::string(reader.leftover());
  return text;
}

TEST(ConnectReply, Cases) {
  const std::string page(500, 'x');
  struct Case {
    const char* what;
    std::string reply;
    bool thenEnd;
    std::string expected;
  };
  const Case cases[] = {
      {"granted", "HTTP/1.1 200 Connection established\r\n\r\n", false, "200 Connection established"},
      {"granted, HTTP/1.0 and fields", "HTTP/1.0 200 OK\r\nProxy-Agent: x\r\nVia: y\r\n\r\n", false, "200 OK"},
      {"an empty reason is the status's own", "HTTP/1.1 403 \r\n\r\n", true, "403 Forbidden"},
      {"a 2xx ends with its header, whatever its fields say",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, "200 OK"},
      {"a 2xx ends with its header, even chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       "200 OK"},
      {"bytes after a grant are kept apart", "HTTP/1.1 200 OK\r\n\r\n\x16\x03", false, "200 OK leftover=\x16\x03"},
      {"refusal with a body, read through",
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 500\r\n\r\n" + page, false, "403 Forbidden"},
      {"refusal without a length ends with the connection", "HTTP/1.1 503 Service Unavailable\r\n\r\n" + page, true,
       "503 Service Unavailable"},
      {"a chunked refusal runs to the connection's end",
       "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true,
       "502 Bad Gateway"},
      {"several challenges, in order",
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
       "Proxy-Authenticate: NTLM\r\nproxy-authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n",
       false, "407 Proxy Authentication Required [Negotiate] [NTLM] [Basic realm=\"corp\"]"},
      {"the next reply on the same connection is left over",
       "HTTP/1.1 407 Auth\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\n\r\n", false,
       "407 Auth leftover=HTTP/1.1 200 OK\r\n\r\n"},
      {"cut short in the status line", "HTTP/1.1 20", true, "error: reply cut short"},
      {"cut short in the fields", "HTTP/1.1 200 OK\r\nVia: x\r\n", true, "error: reply cut short"},
      {"cut short in the body", "HTTP/1.1 407 Auth\r\nContent-Length: 100\r\n\r\nabc", true, "error: reply cut short"},
      {"nothing at all", "", true, "error: reply cut short"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, "error: malformed reply (bad version)"},
      {"a status below 100", "HTTP/1.1 000 d\r\n\r\n", false, "error: malformed reply (status 0)"},
      {"a status above 599", "HTTP/1.1 999 Odd\r\n\r\n", false, "error: malformed reply (status 999)"},
      {"oversized header", "HTTP/1.1 200 OK\r\nX: " + std::string(connectReplyHeaderLimit, 'a') + "\r\n\r\n", false,
       "error: oversized reply"},
      {"header without end", "HTTP/1.1 200 OK\r\nX: " + std::string(connectReplyHeaderLimit + 10, 'a'), false,
       "error: oversized reply"},
      {"oversized body", "HTTP/1.1 403 F\r\nContent-Length: " + std::to_string(connectReplyBodyLimit + 1) + "\r\n\r\n",
       false, "error: oversized reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole, and byte by byte, as TCP may cut it.
    EXPECT_EQ(readReply(c.reply, c.reply.size() + 1, c.thenEnd), c.expected);
    EXPECT_EQ(readReply(c.reply, 1, c.thenEnd), c.expected);
  }
}

TEST(ConnectReply, RequestAndChallengeSchemes) {
  EXPECT_EQ(connectRequest("relay.example.net:5003"),
            "CONNECT relay.example.net:5003 HTTP/1.1\r\nHost: relay.example.net:5003\r\n\r\n");
  EXPECT_EQ(connectRequest("[::1]:443", basicAuthorization("Aladdin", "open sesame")),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  EXPECT_EQ(challengeSchemes({"Negotiate", "NTLM", "Basic realm=\"a, b\", Digest realm=x, qop=\"auth\"",
                              "negotiate abc=="}),
            (std::vector<std::string>{"Negotiate", "NTLM", "Basic", "Digest", "negotiate"}));
}

using Bytes = std::vector<std::uint8_t>;

TEST(Socks5, Messages) {
  EXPECT_EQ(socksGreeting(false), (Bytes{5, 1, 0}));
  EXPECT_EQ(socksGreeting(true), (Bytes{5, 2, 0, 2}));

  struct Choice {
    Bytes answer;
    std::string expected;
  };
  for (const auto& c : std::vector<Choice>{{{5, 0}, "0"},
                                           {{5, 2}, "2"},
                                           {{5, 0xFF}, "accepts none of the offered authentication methods"},
                                           {{5, 1}, "chose an authentication method that was not offered"},
                                           {{4, 0}, "not a SOCKS5 proxy"},
                                           {{'H', 'T'}, "not a SOCKS5 proxy"}}) {
    auto method = socksChosenMethod(c.answer);
    EXPECT_EQ(method ? std::to_string(*method) : method.error().message, c.expected);
  }

  EXPECT_EQ(*socksPasswordRequest("ab", "xyz"), (Bytes{1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
  EXPECT_FALSE(socksPasswordRequest(std::string(256, 'u'), "p"));
  EXPECT_TRUE(socksPasswordAccepted(Bytes{1, 0}));
  EXPECT_EQ(socksPasswordAccepted(Bytes{1, 1}).error().message, "refused the credentials given for it");

  EXPECT_EQ(*socksConnectRequest("127.0.0.1", 47443), (Bytes{5, 1, 0, 1, 127, 0, 0, 1, 0xB9, 0x53}));
  EXPECT_EQ(*socksConnectRequest("::1", 443), (Bytes{5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}));
  EXPECT_EQ(*socksConnectRequest("ab.c", 5003), (Bytes{5, 1, 0, 3, 4, 'a', 'b', '.', 'c', 0x13, 0x8B}));
  EXPECT_FALSE(socksConnectRequest(std::string(256, 'a'), 1));
}

TEST(Socks5, Replies) {
  struct Case {
    Bytes reply;  // at least the first five bytes
    std::string expected;
  };
  const Case cases[] = {
      {{5, 0, 0, 1, 127, 0, 0, 1, 0, 80}, "granted, 10 bytes"},
      {{5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}, "granted, 22 bytes"},
      {{5, 0, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 80}, "granted, 16 bytes"},
      {{5, 0, 0, 7, 0}, "SOCKS5 reply with an unknown address type"},
      {{5, 1, 0, 1, 0}, "general SOCKS server failure"},
      {{5, 2, 0, 1, 0}, "connection not allowed by ruleset"},
      {{5, 3, 0, 1, 0}, "network unreachable"},
      {{5, 4, 0, 1, 0}, "host unreachable"},
      {{5, 5, 0, 1, 0}, "connection refused"},
      {{5, 6, 0, 1, 0}, "TTL expired"},
      {{5, 7, 0, 1, 0}, "command not supported"},
      {{5, 8, 0, 1, 0}, "address type not supported"},
      {{5, 9, 0, 1, 0}, "unknown SOCKS5 failure 9"},
      {{0, 90, 0, 0, 0}, "not a SOCKS5 reply"},
  };
  for (const auto& c : cases) {
    std::string outcome;
    if (auto granted = socksReplyGranted(c.reply); !granted) {
      outcome = granted.error().message;
    } else if (auto length = socksReplyLength(c.reply); !length) {
      outcome = length.error().message;
    } else {
      outcome = "granted, " + std::to_string(*length) + " bytes";
    }
    EXPECT_EQ(outcome, c.expected);
  }
}

// A proxy on loopback that plays one connection from a script: it reads what the client sends
// (up to a blank line for HTTP, a given count of bytes for SOCKS) and answers with canned bytes.
class ScriptedProxy {
 public:
  struct Step {
    std::size_t readBytes = 0;  // 0: read up to and including "\r\n\r\n"
    std::string answer;
  };

  explicit ScriptedProxy(std::vector<Step> steps, bool hangUp = true)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, steps = std::move(steps), hangUp] {
      tcp::socket socket(io_);
      boost::system::error_code code;
      acceptor_.accept(socket, code);
      if (code) return;
      asio::streambuf in;
      for (const auto& step : steps) {
        if (step.readBytes == 0) {
          asio::read_until(socket, in, "\r\n\r\n", code);
        } else if (in.size() < step.readBytes) {
          asio::read(socket, in, asio::transfer_exactly(step.readBytes - in.size()), code);
        }
        if (code) break;
        std::string got(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
        std::size_t take = step.readBytes == 0 ? got.find("\r\n\r\n") + 4 : step.readBytes;
        received_.push_back(got.substr(0, take));
        in.consume(take);
        asio::write(socket, asio::buffer(step.answer), code);
        if (code) break;
      }
      if (!hangUp) {
        char byte;
        socket.read_some(asio::buffer(&byte, 1), code);
      }
    });
  }
  ~ScriptedProxy() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  std::string address() const { return "127.0.0.1:" + port(); }
  // What the client sent, one entry per step; complete once the client is done.
  std::vector<std::string> received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::string> received_;
};

std::string tunnelOutcome(const ProxyServer& proxy, const std::string& host, const std::string& port,
                          Clock::duration limit = 2s) {
  asio::io_context io;
  auto socket = openProxyTunnel(io, proxy, HostPort{host, port}, Clock::now() + limit);
  if (!socket) {
    EXPECT_EQ(socket.error().kind, ErrorKind::proxy);
    return socket.error().message;
  }
  return "tunnel";
}

ProxyServer proxyAt(const ScriptedProxy& scripted, ProxyKind kind = ProxyKind::http,
                    std::optional<std::string> user = {}, std::optional<std::string> password = {}) {
  return ProxyServer{kind, "127.0.0.1", scripted.port(), std::move(user), std::move(password)};
}

TEST(ProxyTunnel, HttpConnectOutcomesNameTheProxy) {
  const std::string challenge =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
      "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* what;
    std::string answer;
    bool withCredentials;
    std::string expected;  // "%p" stands for the proxy's address
  };
  const Case cases[] = {
      {"granted", "HTTP/1.1 200 Connection established\r\n\r\n", false, "tunnel"},
      {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope", false,
       "proxy %p refused CONNECT to relay.example.net:5003: 403 Forbidden"},
      {"bad gateway", "HTTP/1.1 502 Bad Gateway\r\n\r\n", false,
       "proxy %p refused CONNECT to relay.example.net:5003: 502 Bad Gateway"},
      {"asks for credentials it was not given", challenge, false, "proxy %p asks for authentication (Negotiate, Basic)"},
      {"refuses the credentials given", challenge, true, "proxy %p refused the credentials given for it"},
      {"hangs up at once", "", false, "proxy %p gave a bad answer to CONNECT to relay.example.net:5003: reply cut short"},
      {"not an HTTP proxy", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false,
       "proxy %p gave a bad answer to CONNECT to relay.example.net:5003: malformed reply (bad version)"},
      {"speaks for the relay before the handshake", "HTTP/1.1 200 OK\r\n\r\nhello", false,
       "proxy %p sent data after granting CONNECT to relay.example.net:5003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy scripted({{0, c.answer}});
    auto proxy = proxyAt(scripted, ProxyKind::http, c.withCredentials ? std::optional<std::string>("al:ice")
                                                                      : std::nullopt,
                         c.withCredentials ? std::optional<std::string>("hunter2") : std::nullopt);
    std::string expected = c.expected;
    if (auto at = expected.find("%p"); at != std::string::npos) expected.replace(at, 2, scripted.address());
    std::string outcome = tunnelOutcome(proxy, "relay.example.net", "5003");
    EXPECT_EQ(outcome, expected);
    EXPECT_THAT(outcome, Not(HasSubstr("hunter2")));
    auto received = scripted.received();
    ASSERT_EQ(received.size(), 1u);
    std::string request = "CONNECT relay.example.net:5003 HTTP/1.1\r\nHost: relay.example.net:5003\r\n";
    if (c.withCredentials) request += "Proxy-Authorization: " + basicAuthorization("al:ice", "hunter2") + "\r\n";
    EXPECT_EQ(received[0], request + "\r\n");
  }
}

TEST(ProxyTunnel, TheAttemptLimitCoversTheProxy) {
  // A proxy that takes the request and never answers.
  ScriptedProxy silent({{0, ""}}, false);
  auto started = Clock::now();
  EXPECT_EQ(tunnelOutcome(proxyAt(silent), "relay.example.net", "5003", 500ms),
            "proxy " + silent.address() + " failed during CONNECT to relay.example.net:5003: i/o timeout");
  EXPECT_LT(Clock::now() - started, 1500ms);

  // A proxy nobody listens at.
  std::string deadPort;
  {
    ScriptedProxy gone({});
    deadPort = gone.port();
  }
  EXPECT_EQ(tunnelOutcome(ProxyServer{ProxyKind::http, "127.0.0.1", deadPort}, "relay.example.net", "5003"),
            "proxy 127.0.0.1:" + deadPort + " cannot be reached: connection refused");
}

std::string bytes(std::initializer_list<int> values) {
  std::string text;
  for (int v : values) text += static_cast<char>(v);
  return text;
}

TEST(ProxyTunnel, Socks5Outcomes) {
  const std::string granted = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});
  struct Case {
    const char* what;
    ProxyKind kind;
    bool withPassword;
    std::vector<ScriptedProxy::Step> steps;
    std::vector<std::string> expectedRequests;
    std::string expected;
  };
  const std::string byName = bytes({5, 1, 0, 3, 9}) + "localhost" + bytes({0x13, 0x8B});
  const std::string byAddress = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x13, 0x8B});
  const Case cases[] = {
      {"socks5h hands the name over", ProxyKind::socks5h, false,
       {{3, bytes({5, 0})}, {byName.size(), granted}}, {bytes({5, 1, 0}), byName}, "tunnel"},
      {"socks5 resolves the name itself", ProxyKind::socks5, false,
       {{3, bytes({5, 0})}, {byAddress.size(), granted}}, {bytes({5, 1, 0}), byAddress}, "tunnel"},
      {"a domain name in the reply is read through", ProxyKind::socks5h, false,
       {{3, bytes({5, 0})}, {byName.size(), bytes({5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 1})}}, {bytes({5, 1, 0}), byName},
       "tunnel"},
      {"username and password", ProxyKind::socks5h, true,
       {{4, bytes({5, 2})}, {12, bytes({1, 0})}, {byName.size(), granted}},
       {bytes({5, 2, 0, 2}), bytes({1, 2}) + "al" + bytes({7}) + "hunter2", byName}, "tunnel"},
      {"refused credentials", ProxyKind::socks5h, true, {{4, bytes({5, 2})}, {12, bytes({1, 1})}},
       {bytes({5, 2, 0, 2}), bytes({1, 2}) + "al" + bytes({7}) + "hunter2"},
       "proxy %p refused the credentials given for it"},
      {"wants credentials it was not given", ProxyKind::socks5h, false, {{3, bytes({5, 2})}}, {bytes({5, 1, 0})},
       "proxy %p asks for authentication"},
      {"no acceptable method", ProxyKind::socks5h, false, {{3, bytes({5, 0xFF})}}, {bytes({5, 1, 0})},
       "proxy %p accepts none of the offered authentication methods"},
      {"ruleset", ProxyKind::socks5h, false, {{3, bytes({5, 0})}, {byName.size(), bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})}},
       {bytes({5, 1, 0}), byName}, "proxy %p refused the connection to localhost:5003: connection not allowed by ruleset"},
      {"an HTTP proxy asked for SOCKS", ProxyKind::socks5h, false, {{3, "HTTP/1.1 400 Bad Request\r\n\r\n"}},
       {bytes({5, 1, 0})}, "proxy %p not a SOCKS5 proxy"},
      {"hangs up after the greeting", ProxyKind::socks5h, false, {{3, ""}}, {bytes({5, 1, 0})},
       "proxy %p failed during the SOCKS5 exchange: connection closed by the proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy scripted(c.steps);
    std::optional<std::string> user, password;
    if (c.withPassword) user = "al", password = "hunter2";
    std::string expected = c.expected;
    if (auto at = expected.find("%p"); at != std::string::npos) expected.replace(at, 2, scripted.address());
    std::string outcome = tunnelOutcome(proxyAt(scripted, c.kind, user, password), "localhost", "5003");
    EXPECT_EQ(outcome, expected);
    EXPECT_THAT(outcome, Not(HasSubstr("hunter2")));
    EXPECT_EQ(scripted.received(), c.expectedRequests);
  }
}

TEST(ProxyDial, TheLastProxyFailureReachesTheCaller) {
  EndpointTable table;
  table.endpoints = {relayEndpoint{"relay.example", "5003", 0}, relayEndpoint{"127.0.0.1", "443", 0}};
  std::vector<std::string> attempted;
  auto attempt = [&](const std::string& address) -> Result<std::unique_ptr<Connection>> {
    attempted.push_back(address);
    if (address.ends_with(":5003")) {
      return fail("proxy 127.0.0.1:3128 refused CONNECT to " + address + ": 403 Forbidden", ErrorKind::proxy);
    }
    return fail("connection refused");
  };
  auto dialed = dialWith(table, attempt, [] { return std::int64_t{1'800'000'000}; });
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().message,
            "unable to connect: proxy 127.0.0.1:3128 refused CONNECT to relay.example:5003: 403 Forbidden");
  EXPECT_EQ(attempted.size(), 4u);

  // A proxy that lets only the fallback through: the primary is held off, the fallback answers.
  auto onlyFallback = [&](const std::string& address) -> Result<std::unique_ptr<Connection>> {
    if (address.ends_with(":5003")) return fail("proxy p:1 refused CONNECT to " + address + ": 403 Forbidden", ErrorKind::proxy);
    return std::make_unique<test::MemoryStream>();
  };
  ASSERT_TRUE(dialWith(table, onlyFallback, [] { return std::int64_t{1'800'000'000}; }));
  EXPECT_EQ(table.endpoints[0].retryAfter, 1'800'000'000 + holdOffSeconds);
  EXPECT_EQ(table.endpoints[1].retryAfter, 0);

  // Failures without a proxy keep the plain message.
  table.endpoints[0].retryAfter = 0;
  auto refused = dialWith(table, [](const std::string&) -> Result<std::unique_ptr<Connection>> {
    return fail("connection refused");
  }, [] { return std::int64_t{1'800'000'000}; });
  EXPECT_EQ(refused.error().message, "unable to connect");
}

}  // namespace
}  // namespace hv::relay
