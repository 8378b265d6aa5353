// The Windows Internet settings' proxy and bypass lists, read on any system.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/proxy_list.hpp"

namespace hv::platform::windows {
namespace {

TEST(WindowsProxyList, HttpsEntryFirstThenAnyThenSocks) {
  struct Case {
    std::string list;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"proxy.corp:8080", {"http://proxy.corp:8080"}},
      {"http=h:1;https=s:2;ftp=f:3", {"http://s:2"}},
      {"socks=k:1080; https=s:2", {"http://s:2", "socks://k:1080"}},
      {"HTTPS=s:2 any:3", {"http://s:2", "http://any:3"}},
      {"http=h:1", {}},
      {"a:1;b:2", {"http://a:1", "http://b:2"}},
      {"a:1; b:2; DIRECT", {"http://a:1", "http://b:2", "direct://"}},
      {"a:1 direct b:2", {"http://a:1", "direct://", "http://b:2"}},
      {"", {}},
  };
  // Prints the list on failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(proxiesFor(c.list), c.expected) << c.list;
}

TEST(WindowsProxyList, BypassList) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool direct;
  };
  const Case cases[] = {
      {"<local>", "intranet", "443", true},
      {"<local>", "relay.example.net", "443", false},
      {"<local>", "127.0.0.1", "443", false},
      {"*.example.net", "relay.example.net", "5003", true},
      {"*.EXAMPLE.net", "Relay.Example.Net", "5003", true},
      {"*.example.net", "example.net", "5003", false},
      {"127.*;10.*", "127.0.0.1", "443", true},
      {"relay.example.net:443", "relay.example.net", "443", true},
      {"relay.example.net:443", "relay.example.net", "5003", false},
      {"https://relay.example.net", "relay.example.net", "5003", true},
      {"other.net  *.corp", "relay.example.net", "443", false},
      {"", "relay.example.net", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypassed(c.list, c.host, c.port), c.direct) << c.list << " " << c.host << ":" << c.port;
  }
}

// Patterns with many stars against long names, as a bypass list may hold them: each is decided
// at once. Trying every way to split the name among the stars took seconds for "**********x".
TEST(WindowsProxyList, WildcardsTakeTimeInProportionToTheirText) {
  using Clock = std::chrono::steady_clock;
  const std::string host = "relay-fallback.halvora.example.net";
  struct Case {
    std::string list;
    bool direct;
  };
  // "*-*.*.*.*t" matches because the host has three dots after its hyphen and ends in t; adding a
  // fourth ".*" makes it fail. Runs of stars act as one, so "**relay**" matches and "**relax**"
  // does not.
  const Case cases[] = {
      {std::string(10, '*') + "x", false},
      {std::string(40, '*') + "x", false},
      {"*a*a*a*a*a*a*a*a*a*a*b", false},
      {std::string(10, '*') + "t", true},
      {"*-*.*.*.*t", true},
      {"*-*.*.*.*.*t", false},
      {"r*l*y*-*f*l*b*c*k*.*h*l*v*r*.*x*m*p*l*e*.*n*t", true},
      {"r*l*y*-*f*l*b*c*k*.*h*l*v*r*.*x*m*p*l*e*.*n*t*q", false},
      {"*.example.net*", true},
      {"**relay**", true},
      {"**relax**", false},
      {"relay*", true},
      {"*", true},
  };
  for (const auto& c : cases) {
    auto started = Clock::now();
    EXPECT_EQ(bypassed(c.list, host, "443"), c.direct) << c.list;
    // A 100 ms bound per pattern keeps each decision close to proportional to the pattern's text.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(100)) << c.list;
  }
}

}  // namespace
}  // namespace hv::platform::windows
