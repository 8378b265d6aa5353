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

std::string describe(const ProxyWay& way) {
  if (!way) return "direct";
  const char* kinds[] = {"http", "socks5", "socks5h"};
  std::string text = std::string(kinds[static_cast<int>(way->kind)]) + " " + way->name();
  if (way->user) text += " user=" + *way->user;
  if (way->password) text += " password=" + *way->password;
  return text;
}

// The route's ways in order, separated by "; ".
std::string describe(const Result<ProxyRoute>& route) {
  if (!route) return "error: " + route.error().message;
  if (!route->named) return route->ways.size() == 1 && !route->ways[0] ? "unnamed" : "unnamed with ways";
  std::string text;
  for (const auto& way : route->ways) text += (text.empty() ? "" : "; ") + describe(way);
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

// The system's answer as libproxy and WinHTTP give it, a PAC script's fallbacks included: taken
// in order, with what cannot be used left out and said why.
TEST(ProxySystemAnswer, ReadInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> answer;
    std::string expected;
    std::vector<std::string> skipped;
  };
  const std::string https = "proxy scheme \"https\" is not supported (http, socks5 and socks5h are); skipped";
  const Case cases[] = {
      {"nothing", {}, "unnamed", {}},
      {"direct alone, as libproxy says when nothing is set", {"direct://"}, "unnamed", {}},
      {"one proxy", {"http://p:8080"}, "http p:8080", {}},
      {"a proxy, then direct", {"http://p:8080", "direct://"}, "http p:8080; direct", {}},
      {"two proxies, then direct", {"http://a:1", "http://b:2", "direct://"}, "http a:1; http b:2; direct", {}},
      {"direct first", {"direct://", "http://p:8080"}, "direct; http p:8080", {}},
      {"socks as libproxy writes it", {"socks://s:1080", "socks5://t:1081"}, "socks5 s:1080; socks5 t:1081", {}},
      {"an https proxy is left out, not made direct", {"https://tls:443", "http://p:8080"}, "http p:8080", {https}},
      {"socks4 left out", {"socks4://old:1080", "direct://"}, "unnamed",
       {"proxy scheme \"socks4\" is not supported (http, socks5 and socks5h are); skipped"}},
      {"only what cannot be used", {"https://tls:443"}, "error: proxy scheme \"https\" is not supported (http, socks5 and "
       "socks5h are)", {https}},
      {"a password is never named", {"http://al:s3cr3t@p:99999", "http://q:1"}, "http q:1",
       {"proxy address has a malformed port; skipped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> skipped;
    EXPECT_EQ(describe(systemProxyRoute(c.answer, skipped)), c.expected);
    EXPECT_EQ(skipped, c.skipped);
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

// A password holding "://", "/" or "@" where a scheme or a host is looked for: the address is
// refused or read, but no part of the password, nor the user, is ever named.
TEST(ProxyAddress, ASchemeIsMadeOfSchemeCharactersAndNoPasswordIsNamed) {
  struct Case {
    const char* text;
    std::string expected;  // as describe() writes a route, "error: ..." for a refusal
  };
  const std::string atAfterHost = "error: proxy address has \"@\" after its host (write \"/\", \"?\" and \"#\" in a "
                                  "password as %2F, %3F and %23)";
  const Case cases[] = {
      {"alice:pa://ss@127.0.0.1:3128", atAfterHost},
      {"alice:s3cr3t://x@127.0.0.1:3128", atAfterHost},
      {"http://alice:4711/s3cr3t@proxy.corp:3128", atAfterHost},
      {"http://alice:s3cr3t?x@proxy.corp:3128", atAfterHost},
      {"alice:s3cr3t@proxy.corp:3128", "http proxy.corp:3128 user=alice password=s3cr3t"},
      {"alice:s3cr3t%3A%2F%2Fx@proxy.corp:3128", "http proxy.corp:3128 user=alice password=s3cr3t://x"},
      {"HTTP://proxy.corp:3128", "http proxy.corp:3128"},
      {"SOCKS5h://proxy.corp", "socks5h proxy.corp:1080"},
      {"http://proxy.corp:3128/some/path", "http proxy.corp:3128"},
      {"sOcks4a://proxy.corp:1080", "error: proxy scheme \"socks4a\" is not supported (http, socks5 and socks5h are)"},
      {"x-my.proxy+1://proxy.corp:1", "error: proxy scheme \"x-my.proxy+1\" is not supported (http, socks5 and socks5h are)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseProxyAddress(c.text);
    std::string outcome = parsed ? describe(ProxyWay(*parsed)) : "error: " + parsed.error().message;
    EXPECT_EQ(outcome, c.expected);
    if (!parsed) {
      for (const char* secret : {"alice", "s3cr3t", "4711", "pa:", "//ss"}) {
        EXPECT_THAT(outcome, Not(HasSubstr(secret)));
      }
    }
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
      // Interim replies come before the final one and are passed over.
      {"100 Continue before the grant", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n",
       false, "200 Connection established"},
      {"several interim replies, with fields",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX: y\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
       "Link: </a>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n\r\n\x16\x03",
       false, "200 OK leftover=\x16\x03"},
      {"an interim reply before a refusal",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n",
       false, "407 Auth [Basic]"},
      {"the interim reply's fields are not the final one's",
       "HTTP/1.1 100 Continue\r\nProxy-Authenticate: NTLM\r\n\r\nHTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n", false,
       "403 No"},
      {"only interim replies, then the end", "HTTP/1.1 100 Continue\r\n\r\n", true, "error: reply cut short"},
      {"101 was not asked for: a final reply, and no grant", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false,
       "101 Switching Protocols"},
      {"interim replies count toward the header limit",
       [] {
         std::string many;
         while (many.size() <= connectReplyHeaderLimit) many += "HTTP/1.1 100 Continue\r\n\r\n";
         return many + "HTTP/1.1 200 OK\r\n\r\n";
       }(),
       false, "error: oversized reply"},
      {"an interim reply and a final header together past the limit",
       "HTTP/1.1 100 Continue\r\nX: " + std::string(connectReplyHeaderLimit / 2, 'a') + "\r\n\r\nHTTP/1.1 200 OK\r\nX: " +
           std::string(connectReplyHeaderLimit / 2, 'a') + "\r\n\r\n",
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

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ConnectReply, TokenChallengesAndAuthorization) {
  struct Case {
    const char* what;
    std::vector<std::string> challenges;
    const char* scheme;
    std::string expected;  // "absent", "bare", "token=TEXT" or "error: ..."
  };
  const Case cases[] = {
      {"a continuation's token", {"Negotiate YWJj"}, "Negotiate", "token=abc"},
      {"the scheme's name in any case", {"negotiate YWJj"}, "Negotiate", "token=abc"},
      {"padded, after another scheme in the same field", {"Basic realm=\"a, b\", NTLM YWI="}, "NTLM", "token=ab"},
      {"blanks around the token", {"Negotiate   YQ==  "}, "Negotiate", "token=a"},
      {"offered without a token", {"Basic realm=\"corp\"", "NTLM"}, "NTLM", "bare"},
      {"the first challenge of the scheme counts", {"NTLM", "NTLM YWJj"}, "NTLM", "bare"},
      {"not offered", {"NTLM TlRMTQ==", "Basic realm=x"}, "Negotiate", "absent"},
      {"a longer name is another scheme", {"NegotiateX YWJj"}, "Negotiate", "absent"},
      {"a parameter named like the scheme", {"Basic Negotiate=YWJj"}, "Negotiate", "absent"},
      {"a cut token", {"Negotiate YWJ"}, "Negotiate", "error: a token that is not base64"},
      {"padding inside", {"Negotiate YW=j"}, "Negotiate", "error: a token that is not base64"},
      {"parameters instead of a token", {"Negotiate realm=x"}, "Negotiate", "error: a token that is not base64"},
      {"characters outside base64", {"Negotiate YW-j"}, "Negotiate", "error: a token that is not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto found = schemeChallenge(c.challenges, c.scheme);
    std::string outcome;
    if (!found) {
      outcome = "error: " + found.error().message;
    } else if (!found->offered) {
      outcome = "absent";
    } else if (found->token.empty()) {
      outcome = "bare";
    } else {
      outcome = "token=" + std::string(found->token.begin(), found->token.end());
    }
    EXPECT_EQ(outcome, c.expected);
  }

  EXPECT_EQ(tokenAuthorization("Negotiate", bytesOf("abc")), "Negotiate YWJj");
  EXPECT_EQ(tokenAuthorization("NTLM", bytesOf("ab")), "NTLM YWI=");
  // Every byte value goes there and back.
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  auto back = schemeChallenge({tokenAuthorization("NTLM", all)}, "NTLM");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, all);
}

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
    bool thenClose = false;  // close the connection after answering; the next step is on a new one
  };

  explicit ScriptedProxy(std::vector<Step> steps, bool hangUp = true)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this, steps = std::move(steps), hangUp] {
      tcp::socket socket(io_);
      boost::system::error_code code;
      acceptor_.accept(socket, code);
      if (code) return;
      asio::streambuf in;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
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
        if (step.thenClose) {
          socket.close(code);
          in.consume(in.size());
          if (i + 1 == steps.size()) break;
          socket = tcp::socket(io_);
          acceptor_.accept(socket, code);
          if (code) break;
        }
      }
      if (!hangUp) {
        char byte;
        socket.read_some(asio::buffer(&byte, 1), code);
      }
    });
  }
  ~ScriptedProxy() {
    boost::system::error_code ignored;
    // Closing the acceptor does not wake a thread already waiting in accept(): a connection of our
    // own does, and the script then ends on it.
    {
      tcp::socket waker(io_);
      waker.connect(acceptor_.local_endpoint(ignored), ignored);
    }
    acceptor_.close(ignored);
    if (thread_.joinable()) thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  std::string address() const { return "127.0.0.1:" + port(); }
  // What the client sent, one entry per step; complete once the client is done.
  std::vector<std::string> received() {
    if (thread_.joinable()) {
      // A proxy still waiting for a connection the client never made gets an empty one.
      asio::io_context io;
      tcp::socket poke(io);
      boost::system::error_code ignored;
      poke.connect(acceptor_.local_endpoint(), ignored);
      poke.close(ignored);
      thread_.join();
    }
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

// The user's logon as a test scripts it: the token for the first round, then for each token the
// proxy may send, the answer (or a failure of the logon's own).
struct LogonScript {
  std::string first;  // "!" + text: the first step fails with that text
  std::map<std::string, std::string> answers;  // the proxy's token -> the next token, or "!" + failure
  bool completeAfter = false;  // the last answer completes this side's part
};

class ScriptedLogon final : public platform::LogonAuthentication {
 public:
  ScriptedLogon(LogonScript script, std::vector<std::string>& seen) : script_(std::move(script)), seen_(seen) {}

  Result<std::vector<std::uint8_t>> step(std::span<const std::uint8_t> proxyToken) override {
    std::string given(proxyToken.begin(), proxyToken.end());
    std::string answer;
    if (!started_) {
      started_ = true;
      answer = script_.first;
    } else {
      seen_.push_back(given);
      auto found = script_.answers.find(given);
      if (found == script_.answers.end()) return fail("unexpected token");
      answer = found->second;
      complete_ = script_.completeAfter;
    }
    if (answer.starts_with('!')) return fail(answer.substr(1));
    return bytesOf(answer);
  }
  bool complete() const override { return complete_; }

 private:
  LogonScript script_;
  std::vector<std::string>& seen_;
  bool started_ = false;
  bool complete_ = false;
};

// A logon source offering the scripted schemes, noting each request as "scheme host".
struct ScriptedLogons {
  std::map<std::string, LogonScript> schemes;
  std::vector<std::string> asked;
  std::vector<std::string> seen;  // the proxy's tokens the logon was given, in order

  LogonSource source() {
    return [this](std::string_view scheme, std::string_view host) -> std::unique_ptr<platform::LogonAuthentication> {
      asked.push_back(std::string(scheme) + " " + std::string(host));
      auto found = schemes.find(std::string(scheme));
      if (found == schemes.end()) return nullptr;
      return std::make_unique<ScriptedLogon>(found->second, seen);
    };
  }
};

std::string proxyAnswer(const std::string& statusLine, const std::vector<std::string>& fields,
                        const std::string& body = {}) {
  std::string text = "HTTP/1.1 " + statusLine + "\r\n";
  for (const auto& field : fields) text += field + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

std::string b64(std::string_view token) { return tokenAuthorization("", bytesOf(token)).substr(1); }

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
      {"interim replies before the grant", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
       "HTTP/1.1 200 Connection established\r\n\r\n", false, "tunnel"},
      {"switches protocols unasked", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", false,
       "proxy %p refused CONNECT to relay.example.net:5003: 101 Switching Protocols"},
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

  // A proxy that takes the logon's token and never answers it: the rounds share the attempt's limit.
  ScriptedProxy stalled({{0, proxyAnswer("407 Proxy Authentication Required", {"Proxy-Authenticate: NTLM"})},
                         {0, ""}},
                        false);
  ScriptedLogons logons{{{"NTLM", LogonScript{"type-1"}}}};
  asio::io_context io;
  started = Clock::now();
  auto socket = openProxyTunnel(io, proxyAt(stalled), HostPort{"relay.example.net", "5003"}, Clock::now() + 500ms,
                                logons.source());
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().message,
            "proxy " + stalled.address() + " failed during CONNECT to relay.example.net:5003: i/o timeout");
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

TEST(ProxyTunnel, LogonAuthenticationRounds) {
  const std::string connect = "CONNECT relay.example.net:5003 HTTP/1.1\r\nHost: relay.example.net:5003\r\n";
  auto with = [&](const std::string& authorization) {
    return connect + "Proxy-Authorization: " + authorization + "\r\n\r\n";
  };
  const std::string plain = connect + "\r\n";
  const std::string granted = "HTTP/1.1 200 Connection established\r\n\r\n";
  auto challenge = [](std::vector<std::string> fields, const std::string& body = {}) {
    return proxyAnswer("407 Proxy Authentication Required", std::move(fields), body);
  };
  const LogonScript ntlm{"type-1", {{"type-2", "type-3"}}, true};
  const LogonScript kerberos{"ticket", {}, false};
  const LogonScript spnego{"spnego-1", {{"spnego-c1", "spnego-2"}}, false};

  struct Case {
    const char* what;
    std::map<std::string, LogonScript> logons;
    std::vector<ScriptedProxy::Step> steps;
    std::vector<std::string> expectedRequests;
    std::string expected;  // "%p" stands for the proxy's address
    std::vector<std::string> expectedAsked = {};
    std::vector<std::string> expectedSeen = {};
  };
  const Case cases[] = {
      {"NTLM: two tokens on one connection",
       {{"NTLM", ntlm}},
       {{0, challenge({"Proxy-Authenticate: NTLM", "Proxy-Authenticate: Basic realm=\"corp\""})},
        {0, challenge({"Proxy-Authenticate: NTLM " + b64("type-2")})},
        {0, granted}},
       {plain, with("NTLM " + b64("type-1")), with("NTLM " + b64("type-3"))},
       "tunnel",
       {"NTLM 127.0.0.1"},
       {"type-2"}},
      {"Negotiate before NTLM and Basic, when offered with Basic and no credentials",
       {{"Negotiate", kerberos}, {"NTLM", ntlm}},
       {{0, challenge({"Proxy-Authenticate: Basic realm=\"corp\"", "Proxy-Authenticate: NTLM",
                       "Proxy-Authenticate: Negotiate"})},
        {0, granted}},
       {plain, with("Negotiate " + b64("ticket"))},
       "tunnel",
       {"Negotiate 127.0.0.1"}},
      {"a Negotiate continuation, after refusals with a body, the scheme in lower case",
       {{"Negotiate", spnego}},
       {{0, challenge({"Proxy-Authenticate: negotiate"}, "<html>sign in</html>")},
        {0, challenge({"Proxy-Authenticate: Negotiate " + b64("spnego-c1")}, "<html>go on</html>")},
        {0, granted}},
       {plain, with("Negotiate " + b64("spnego-1")), with("Negotiate " + b64("spnego-2"))},
       "tunnel",
       {"Negotiate 127.0.0.1"},
       {"spnego-c1"}},
      {"a 407 without a token ends the exchange",
       {{"Negotiate", spnego}},
       {{0, challenge({"Proxy-Authenticate: Negotiate"})}, {0, challenge({"Proxy-Authenticate: Negotiate"})}},
       {plain, with("Negotiate " + b64("spnego-1"))},
       "proxy %p refused Negotiate authentication with your logon",
       {"Negotiate 127.0.0.1"}},
      {"a 407 after this side completed ends the exchange",
       {{"NTLM", ntlm}},
       {{0, challenge({"Proxy-Authenticate: NTLM"})},
        {0, challenge({"Proxy-Authenticate: NTLM " + b64("type-2")})},
        {0, challenge({"Proxy-Authenticate: NTLM " + b64("type-2")})}},
       {plain, with("NTLM " + b64("type-1")), with("NTLM " + b64("type-3"))},
       "proxy %p refused NTLM authentication with your logon",
       {"NTLM 127.0.0.1"},
       {"type-2"}},
      {"no logon on this system: the proxy's schemes are named",
       {},
       {{0, challenge({"Proxy-Authenticate: Negotiate", "Proxy-Authenticate: NTLM"})}},
       {plain},
       "proxy %p asks for authentication (Negotiate, NTLM)",
       {"Negotiate 127.0.0.1", "NTLM 127.0.0.1"}},
      {"Basic alone, without credentials: the logon is not asked",
       {{"Negotiate", kerberos}, {"NTLM", ntlm}},
       {{0, challenge({"Proxy-Authenticate: Basic realm=\"corp\""})}},
       {plain},
       "proxy %p asks for authentication (Basic)"},
      {"Negotiate unusable, NTLM next",
       {{"Negotiate", LogonScript{"!cannot use your logon for Negotiate: no credentials"}}, {"NTLM", ntlm}},
       {{0, challenge({"Proxy-Authenticate: Negotiate", "Proxy-Authenticate: NTLM"})},
        {0, challenge({"Proxy-Authenticate: NTLM " + b64("type-2")})},
        {0, granted}},
       {plain, with("NTLM " + b64("type-1")), with("NTLM " + b64("type-3"))},
       "tunnel",
       {"Negotiate 127.0.0.1", "NTLM 127.0.0.1"},
       {"type-2"}},
      {"no scheme usable: the first reason is given",
       {{"Negotiate", LogonScript{"!cannot use your logon for Negotiate: no credentials"}},
        {"NTLM", LogonScript{"!cannot use your logon for NTLM: no credentials"}}},
       {{0, challenge({"Proxy-Authenticate: Negotiate", "Proxy-Authenticate: NTLM"})}},
       {plain},
       "proxy %p asks for authentication (Negotiate, NTLM): cannot use your logon for Negotiate: no credentials",
       {"Negotiate 127.0.0.1", "NTLM 127.0.0.1"}},
      {"the logon cannot answer the proxy's token",
       {{"NTLM", LogonScript{"type-1", {{"type-2", "!cannot answer the proxy's NTLM token: invalid token"}}}}},
       {{0, challenge({"Proxy-Authenticate: NTLM"})}, {0, challenge({"Proxy-Authenticate: NTLM " + b64("type-2")})}},
       {plain, with("NTLM " + b64("type-1"))},
       "proxy %p NTLM authentication failed: cannot answer the proxy's NTLM token: invalid token",
       {"NTLM 127.0.0.1"},
       {"type-2"}},
      {"a token that is not base64",
       {{"NTLM", ntlm}},
       {{0, challenge({"Proxy-Authenticate: NTLM"})}, {0, challenge({"Proxy-Authenticate: NTLM dHlw*ZS0y"})}},
       {plain, with("NTLM " + b64("type-1"))},
       "proxy %p sent a malformed NTLM challenge",
       {"NTLM 127.0.0.1"}},
      {"refused after a token",
       {{"Negotiate", kerberos}},
       {{0, challenge({"Proxy-Authenticate: Negotiate"})}, {0, proxyAnswer("403 Forbidden", {}, "no")}},
       {plain, with("Negotiate " + b64("ticket"))},
       "proxy %p refused CONNECT to relay.example.net:5003: 403 Forbidden",
       {"Negotiate 127.0.0.1"}},
      {"closes with its first 407: the first token goes on a new connection",
       {{"Negotiate", kerberos}},
       {{0, challenge({"Proxy-Authenticate: Negotiate", "Connection: close"}), true}, {0, granted}},
       {plain, with("Negotiate " + b64("ticket"))},
       "tunnel",
       {"Negotiate 127.0.0.1"}},
      {"closes with its first 407 by a body that runs to the end",
       {{"Negotiate", kerberos}},
       {{0, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n\r\nsign in", true},
        {0, granted}},
       {plain, with("Negotiate " + b64("ticket"))},
       "tunnel",
       {"Negotiate 127.0.0.1"}},
      {"closes with its first 407 unannounced: the first token goes on a new connection",
       {{"Negotiate", kerberos}},
       {{0, challenge({"Proxy-Authenticate: Negotiate"}), true}, {0, granted}},
       {plain, with("Negotiate " + b64("ticket"))},
       "tunnel",
       {"Negotiate 127.0.0.1"}},
      {"closes after every answer: one new connection, no more",
       {{"Negotiate", spnego}},
       {{0, challenge({"Proxy-Authenticate: Negotiate", "Connection: close"}), true},
        {0, challenge({"Proxy-Authenticate: Negotiate " + b64("spnego-c1"), "Connection: close"}), true}},
       {plain, with("Negotiate " + b64("spnego-1"))},
       "proxy %p closed the connection during Negotiate authentication",
       {"Negotiate 127.0.0.1"},
       {"spnego-c1"}},
      {"closes with its token: the exchange cannot go on",
       {{"NTLM", ntlm}},
       {{0, challenge({"Proxy-Authenticate: NTLM"})},
        {0, challenge({"Proxy-Authenticate: NTLM " + b64("type-2"), "Connection: close"}), true}},
       {plain, with("NTLM " + b64("type-1"))},
       "proxy %p closed the connection during NTLM authentication",
       {"NTLM 127.0.0.1"},
       {"type-2"}},
      {"hangs up after its token, unannounced",
       {{"NTLM", ntlm}},
       {{0, challenge({"Proxy-Authenticate: NTLM"})}, {0, challenge({"Proxy-Authenticate: NTLM " + b64("type-2")})}},
       {plain, with("NTLM " + b64("type-1"))},
       "proxy %p closed the connection during NTLM authentication",
       {"NTLM 127.0.0.1"},
       {"type-2"}},
      {"no more than four tokens",
       {{"Negotiate", LogonScript{"t1", {{"c1", "t2"}, {"c2", "t3"}, {"c3", "t4"}, {"c4", "t5"}}}}},
       {{0, challenge({"Proxy-Authenticate: Negotiate"})},
        {0, challenge({"Proxy-Authenticate: Negotiate " + b64("c1")})},
        {0, challenge({"Proxy-Authenticate: Negotiate " + b64("c2")})},
        {0, challenge({"Proxy-Authenticate: Negotiate " + b64("c3")})},
        {0, challenge({"Proxy-Authenticate: Negotiate " + b64("c4")})}},
       {plain, with("Negotiate " + b64("t1")), with("Negotiate " + b64("t2")), with("Negotiate " + b64("t3")),
        with("Negotiate " + b64("t4"))},
       "proxy %p asked for more than 4 rounds of Negotiate authentication",
       {"Negotiate 127.0.0.1"},
       {"c1", "c2", "c3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedProxy scripted(c.steps);
    ScriptedLogons logons{c.logons};
    asio::io_context io;
    auto socket = openProxyTunnel(io, proxyAt(scripted), HostPort{"relay.example.net", "5003"}, Clock::now() + 2s,
                                  logons.source());
    std::string outcome = socket ? "tunnel" : socket.error().message;
    if (!socket) {
      EXPECT_EQ(socket.error().kind, ErrorKind::proxy);
    }
    std::string expected = c.expected;
    if (auto at = expected.find("%p"); at != std::string::npos) expected.replace(at, 2, scripted.address());
    EXPECT_EQ(outcome, expected);
    socket = fail("done");  // the proxy's side ends with the client's
    EXPECT_EQ(scripted.received(), c.expectedRequests);
    EXPECT_EQ(logons.asked, c.expectedAsked);
    EXPECT_EQ(logons.seen, c.expectedSeen);
    // No token of either side reaches the error, in the clear or in base64.
    for (const char* token : {"type-1", "type-2", "type-3", "ticket", "spnego-1", "spnego-c1", "t1", "c1"}) {
      EXPECT_THAT(outcome, Not(HasSubstr(b64(token))));
      if (outcome != "tunnel") {
        EXPECT_THAT(outcome, Not(HasSubstr(token)));
      }
    }
  }
}

// Ways of one attempt played by a script: for each way's name ("direct" or the proxy's host),
// how it goes.
enum class Goes { connects, unreached, refused, failsAfter };

struct ScriptedWays {
  std::map<std::string, Goes> script;
  std::vector<std::string> tried;
  std::vector<Clock::time_point> reachBy;
  bool waitOutShare = false;  // an unreached way takes all of its share, as a proxy that never answers

  WayOutcome operator()(const ProxyWay& way, Clock::time_point by) {
    std::string name = way ? way->host : "direct";
    tried.push_back(name);
    reachBy.push_back(by);
    std::string at = way ? "proxy " + way->name() : "relay";
    switch (script.at(name)) {
      case Goes::connects:
        return {std::make_unique<test::MemoryStream>()};
      case Goes::unreached:
        if (waitOutShare) std::this_thread::sleep_until(by);
        return {fail(at + " cannot be reached: connection refused", way ? ErrorKind::proxy : ErrorKind::other), false};
      case Goes::refused:
        return {fail(at + " refused CONNECT to relay.example:5003: 403 Forbidden", ErrorKind::proxy)};
      case Goes::failsAfter:
        return {fail("certificate verify failed")};
    }
    return {fail("unscripted")};
  }
};

ProxyRoute routeOf(std::initializer_list<const char*> names) {
  ProxyRoute route{.named = true, .ways = {}};
  for (std::string name : names) {
    if (name == "direct") route.ways.emplace_back();
    else route.ways.push_back(ProxyServer{ProxyKind::http, name, "3128"});
  }
  return route;
}

TEST(ProxyWays, TriedInOrderUntilOneIsReached) {
  struct Case {
    const char* what;
    ProxyRoute route;
    std::map<std::string, Goes> script;
    std::vector<std::string> tried;
    std::string outcome;  // "connected", or the failure's kind and text
  };
  using enum Goes;
  const Case cases[] = {
      {"a proxy that cannot be reached, then direct", routeOf({"a", "direct"}), {{"a", unreached}, {"direct", connects}},
       {"a", "direct"}, "connected"},
      {"then the next proxy", routeOf({"a", "b", "direct"}), {{"a", unreached}, {"b", connects}}, {"a", "b"}, "connected"},
      {"the first that connects ends it", routeOf({"a", "direct"}), {{"a", connects}}, {"a"}, "connected"},
      {"a refusal is not gone around", routeOf({"a", "direct"}), {{"a", refused}}, {"a"},
       "proxy: proxy a:3128 refused CONNECT to relay.example:5003: 403 Forbidden"},
      {"alone and unreached", routeOf({"a"}), {{"a", unreached}}, {"a"}, "proxy: proxy a:3128 cannot be reached: connection refused"},
      {"the last proxy that failed is named", routeOf({"a", "b"}), {{"a", unreached}, {"b", unreached}}, {"a", "b"},
       "proxy: proxy b:3128 cannot be reached: connection refused"},
      {"and kept past a direct way", routeOf({"a", "direct"}), {{"a", unreached}, {"direct", unreached}}, {"a", "direct"},
       "proxy: proxy a:3128 cannot be reached: connection refused"},
      {"direct cannot reach the relay, a proxy can", routeOf({"direct", "b"}), {{"direct", unreached}, {"b", connects}},
       {"direct", "b"}, "connected"},
      {"only direct", routeOf({"direct"}), {{"direct", unreached}}, {"direct"}, "direct: relay cannot be reached: connection refused"},
      {"the relay fails the handshake directly", routeOf({"direct", "b"}), {{"direct", failsAfter}}, {"direct"},
       "direct: certificate verify failed"},
      {"the relay fails the handshake through a proxy", routeOf({"a", "direct"}), {{"a", failsAfter}}, {"a"},
       "other: certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedWays ways{c.script};
    auto conn = attemptWays(c.route, Clock::now() + 3s, std::ref(ways));
    std::string outcome = "connected";
    if (!conn) {
      const char* kinds[] = {"other", "endOfStream", "unexpectedEnd", "timedOut", "proxy", "direct"};
      outcome = std::string(kinds[static_cast<int>(conn.error().kind)]) + ": " + conn.error().message;
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(ways.tried, c.tried);
  }
}

// Proxies that never answer share the attempt's limit: each but the last may take an equal part
// of what is left, and the last way still gets its turn before the attempt ends.
TEST(ProxyWays, UnansweredProxiesLeaveTimeForTheLastWay) {
  ScriptedWays ways{{{"a", Goes::unreached}, {"b", Goes::unreached}, {"direct", Goes::connects}}};
  ways.waitOutShare = true;
  auto started = Clock::now();
  auto deadline = started + 600ms;
  ASSERT_TRUE(attemptWays(routeOf({"a", "b", "direct"}), deadline, std::ref(ways)));
  EXPECT_LT(Clock::now(), deadline);
  ASSERT_EQ(ways.reachBy.size(), 3u);
  // A third of 600 ms, then half of what is left (some 400 ms, less what the machine's load
  // takes); the last has until the deadline.
  auto firstShare = std::chrono::duration<double, std::milli>(ways.reachBy[0] - started);
  EXPECT_NEAR(firstShare.count(), 200, 50);
  EXPECT_GT(ways.reachBy[1], ways.reachBy[0]);
  EXPECT_LT(ways.reachBy[1], deadline);
  EXPECT_EQ(ways.reachBy[2], deadline);
}

TEST(ProxyDial, TheLastProxyFailureReachesTheCaller) {
  EndpointTable table;
  table.endpoints = {relayEndpoint{"relay.example", "5003", 0}, relayEndpoint{"127.0.0.1", "443", 0}};
  std::vector<std::string> attempted;
  auto attempt = [&](const relayEndpoint& endpoint) -> Result<std::unique_ptr<Connection>> {
    std::string address = joinHostPort(endpoint.host, endpoint.port);
    attempted.push_back(address);
    if (endpoint.port == "5003") {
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
  auto onlyFallback = [&](const relayEndpoint& endpoint) -> Result<std::unique_ptr<Connection>> {
    if (endpoint.port == "5003") {
      return fail("proxy p:1 refused CONNECT to " + joinHostPort(endpoint.host, endpoint.port) + ": 403 Forbidden",
                  ErrorKind::proxy);
    }
    return std::make_unique<test::MemoryStream>();
  };
  ASSERT_TRUE(dialWith(table, onlyFallback, [] { return std::int64_t{1'800'000'000}; }));
  EXPECT_EQ(table.endpoints[0].retryAfter, 1'800'000'000 + holdOffSeconds);
  EXPECT_EQ(table.endpoints[1].retryAfter, 0);

  // Failures without a proxy keep the plain message.
  table.endpoints[0].retryAfter = 0;
  auto refused = dialWith(table, [](const relayEndpoint&) -> Result<std::unique_ptr<Connection>> {
    return fail("connection refused");
  }, [] { return std::int64_t{1'800'000'000}; });
  EXPECT_EQ(refused.error().message, "unable to connect");
}

// When no attempt went through a proxy the box says so; a proxy that failed is named however the
// attempts went otherwise.
TEST(ProxyDial, TheBoxSaysWhenNoProxyWasSet) {
  struct Case {
    const char* what;
    std::vector<Error> failures;  // the attempts' failures, in turn
    std::string message;
  };
  const Error direct{"connection refused", ErrorKind::direct};
  const Error viaProxy{"certificate verify failed", ErrorKind::other};
  const Error proxy{"proxy p:1 cannot be reached: connection refused", ErrorKind::proxy};
  const Case cases[] = {
      {"every attempt direct", {direct, direct, direct, direct}, "unable to connect (no proxy set)"},
      {"through a proxy that did not fail", {viaProxy, viaProxy, viaProxy, viaProxy}, "unable to connect"},
      {"one endpoint direct, the other through a proxy", {direct, direct, viaProxy, viaProxy}, "unable to connect"},
      {"a proxy failed once", {direct, proxy, direct, direct}, "unable to connect: " + proxy.message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EndpointTable table;
    table.endpoints = {relayEndpoint{"relay.example", "5003", 0}, relayEndpoint{"127.0.0.1", "443", 0}};
    std::size_t turn = 0;
    auto dialed = dialWith(table, [&](const relayEndpoint&) -> Result<std::unique_ptr<Connection>> {
      return std::unexpected(c.failures.at(turn++));
    }, [] { return std::int64_t{1'800'000'000}; });
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().message, c.message);
    EXPECT_EQ(turn, c.failures.size());
  }
  // A dial ahead's one attempt says the same.
  EndpointTable table;
  table.endpoints = {relayEndpoint{"relay.example", "5003", 0}, relayEndpoint{"127.0.0.1", "443", 0}};
  auto ahead = dialAheadWith(table, [&](const relayEndpoint&) -> Result<std::unique_ptr<Connection>> {
    return std::unexpected(direct);
  }, [] { return std::int64_t{1'800'000'000}; });
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().message, "unable to connect (no proxy set)");
}

}  // namespace
}  // namespace hv::relay
