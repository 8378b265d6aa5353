#pragma once
// Which proxy, if any, a relay connection goes through: proxy addresses as curl writes them, the
// environment as curl reads it for an https address, and the system's own setting after that.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hv::relay {

enum class ProxyKind {
  http,     // CONNECT host:port
  socks5,   // SOCKS5, the relay's name resolved here
  socks5h,  // SOCKS5, the relay's name resolved by the proxy
};

struct ProxyServer {
  ProxyKind kind = ProxyKind::http;
  std::string host;  // name or address, without brackets
  std::string port;  // decimal
  std::optional<std::string> user;      // percent-decoded, from the address's user information
  std::optional<std::string> password;  // percent-decoded; never shown or logged

  // "host:port" ("[v6]:port"): how errors name the proxy, without its credentials.
  std::string name() const;
};

// A proxy address as curl takes it: "[scheme://][user[:password]@]host[:port][/]", the scheme
// one of http, socks5, socks5h (http when left out), the port 1080 when left out. The error never
// repeats the text, which may hold a password.
Result<ProxyServer> parseProxyAddress(std::string_view text);

// Whether the no_proxy list `list` names `host` (a name, or an address with or without brackets)
// at `port`: entries separated by commas or blanks; "*" names every host; a name matches itself
// and every name below it (a leading dot changes nothing); an address matches itself, a range
// "address/bits" every address in it; an entry with ":port" ("[v6]:port" for IPv6) matches only
// at that port. Names are compared without case and without a trailing dot, and never resolved.
bool noProxyMatches(std::string_view list, std::string_view host, std::string_view port);

// One way to a relay endpoint: through a proxy, or, without one, straight to the relay.
using ProxyWay = std::optional<ProxyServer>;

// What a setting says about one relay endpoint.
struct ProxyRoute {
  bool named = false;  // the setting speaks for the endpoint (proxies or a direct route)
  // The ways to try, in the setting's order; never empty. A way that cannot be reached gives its
  // turn to the next within the same attempt.
  std::vector<ProxyWay> ways{ProxyWay{}};
};

// The value of an environment variable, or nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The environment's route to `host`:`port` as curl finds it for an https address: https_proxy,
// HTTPS_PROXY, all_proxy, ALL_PROXY, the first that is set and not empty; then no_proxy (or
// NO_PROXY when no_proxy is unset or empty) may send the endpoint direct. Loopback endpoints are
// no exception. One proxy and no direct way after it, as curl has none. Not named when none of
// the proxy variables is set; an error when the one that counts is no proxy address.
Result<ProxyRoute> environmentProxy(const EnvironmentLookup& lookup, std::string_view host, std::string_view port);

// The route a system's answer gives (its proxies as URLs, in its order: "http://host:port",
// "socks://" and "socks5://" taken as socks5, "direct://"), each proxy it names that this
// program cannot use (https, socks4, anything else) left out, with why added to `skipped`. An
// answer that names nothing, or only a direct connection, names no route. Fails when every entry
// was left out, with the last one's reason: a setting that names only proxies that cannot be
// used is not taken for a direct route.
Result<ProxyRoute> systemProxyRoute(const std::vector<std::string>& proxies, std::vector<std::string>& skipped);

// The route for one relay endpoint in this process: the environment's, and where that names
// nothing, the system's setting. Looked up once per endpoint and kept for the process.
Result<ProxyRoute> proxyRoute(std::string_view host, std::string_view port);

}  // namespace hv::relay
