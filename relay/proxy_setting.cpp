#include "relay/proxy_setting.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/ascii.hpp"
#include "base/percent.hpp"
#include "log/log.hpp"
#include "platform/proxy.hpp"
#include "relay/attempt.hpp"

namespace hv::relay {
namespace {

namespace ip = boost::asio::ip;

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return std::nullopt;
    out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
    i += 2;
  }
  return out;
}

bool validPort(std::string_view port) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && error == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code code;
  auto address = ip::make_address(std::string(text), code);
  if (code) return std::nullopt;
  // An IPv4 address written as IPv6 counts as IPv4, as a peer address would.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// Whether `address` lies in the range `network`/`bits` of the same family.
bool inRange(const ip::address& address, const ip::address& network, unsigned bits) {
  if (address.is_v4() != network.is_v4()) return false;
  auto compare = [bits](const auto& a, const auto& b, unsigned width) {
    if (bits > width) return false;
    for (unsigned i = 0; i < bits; ++i) {
      unsigned byte = i / 8, mask = 0x80u >> (i % 8);
      if ((a[byte] & mask) != (b[byte] & mask)) return false;
    }
    return true;
  };
  if (address.is_v4()) return compare(address.to_v4().to_bytes(), network.to_v4().to_bytes(), 32);
  return compare(address.to_v6().to_bytes(), network.to_v6().to_bytes(), 128);
}

// One no_proxy entry split into host (or range) and port.
struct Entry {
  std::string host;       // without brackets
  std::string_view port;  // empty: any port
};

std::optional<Entry> splitEntry(std::string_view entry) {
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    Entry split{std::string(entry.substr(1, close - 1)), {}};
    auto rest = entry.substr(close + 1);
    if (rest.starts_with('/')) split.host += rest;  // "[v6]/bits"
    else if (rest.starts_with(':')) split.port = rest.substr(1);
    else if (!rest.empty()) return std::nullopt;
    return split;
  }
  auto colon = entry.find(':');
  if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
    return Entry{std::string(entry.substr(0, colon)), entry.substr(colon + 1)};
  }
  return Entry{std::string(entry), {}};  // a name, an IPv4 address or range, or a bare IPv6 one
}

bool matchEntry(std::string_view entry, std::string_view host, const std::optional<ip::address>& hostAddress,
                std::string_view port) {
  if (entry == "*") return true;
  auto split = splitEntry(entry);
  if (!split) return false;
  if (!split->port.empty() && split->port != port) return false;
  const std::string& pattern = split->host;

  auto slash = pattern.find('/');
  if (slash != std::string::npos) {
    auto network = parseAddress(std::string_view(pattern).substr(0, slash));
    std::string_view bitsText = std::string_view(pattern).substr(slash + 1);
    unsigned bits = 0;
    auto [end, error] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    if (!network || !hostAddress || error != std::errc() || end != bitsText.data() + bitsText.size()) return false;
    // A mapped network is written in IPv6 bits; parseAddress made it IPv4.
    if (network->is_v4() && pattern.find(':') != std::string::npos) bits = bits >= 96 ? bits - 96 : 0;
    return inRange(*hostAddress, *network, bits);
  }
  if (auto address = parseAddress(pattern)) return hostAddress && *address == *hostAddress;
  if (hostAddress) return false;

  std::string_view name = pattern;
  while (name.starts_with('.')) name.remove_prefix(1);
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  if (equalsIgnoringAsciiCase(name, host)) return true;
  return host.size() > name.size() && host[host.size() - name.size() - 1] == '.' &&
         equalsIgnoringAsciiCase(host.substr(host.size() - name.size()), name);
}

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), RFC 3986 section 3.1.
bool isScheme(std::string_view text) {
  return !text.empty() && isAsciiAlpha(text.front()) && std::all_of(text.begin(), text.end(), [](char c) {
    return isAsciiAlphanumeric(c) || c == '+' || c == '-' || c == '.';
  });
}

std::optional<std::string> nonEmpty(const EnvironmentLookup& lookup, const char* name) {
  auto value = lookup(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// One line for each thing the system's setting had to say, however many endpoints and callers
// looked it up: the log tells why the relay was reached directly, and says it once.
void logSettingNotice(const std::string& notice) {
  static std::mutex mutex;
  static std::set<std::string> told;
  {
    std::lock_guard lock(mutex);
    if (!told.insert(notice).second) return;
  }
  HV_LOG("the system's proxy setting:", notice);
}

}  // namespace

std::string ProxyServer::name() const { return joinHostPort(host, port); }

Result<ProxyServer> parseProxyAddress(std::string_view text) {
  ProxyServer server;
  std::string_view rest = text;
  auto schemeEnd = rest.find("://");
  // "alice:pa://ss@host" has no scheme: what comes before "://" is one only when made of a
  // scheme's characters (RFC 3986 section 3.1), which is never part of a password.
  if (schemeEnd != std::string_view::npos && isScheme(rest.substr(0, schemeEnd))) {
    std::string scheme = toLowerAscii(rest.substr(0, schemeEnd));
    if (scheme == "http") server.kind = ProxyKind::http;
    else if (scheme == "socks5") server.kind = ProxyKind::socks5;
    else if (scheme == "socks5h") server.kind = ProxyKind::socks5h;
    else return fail("proxy scheme \"" + scheme + "\" is not supported (http, socks5 and socks5h are)");
    rest.remove_prefix(schemeEnd + 3);
  }
  // The authority ends at the first slash, question mark or hash; what follows is ignored. An "@"
  // after it means one of them stood unescaped in a password, whose start would otherwise be
  // taken for the host and port and named in errors.
  auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  if (rest.find('@', authorityEnd) != std::string_view::npos) {
    return fail("proxy address has \"@\" after its host (write \"/\", \"?\" and \"#\" in a password as %2F, %3F and %23)");
  }
  rest = rest.substr(0, authorityEnd);
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = userInfo.find(':');
    auto user = percentDecode(userInfo.substr(0, colon));
    if (!user) return fail("proxy address has a malformed user name");
    server.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percentDecode(userInfo.substr(colon + 1));
      if (!password) return fail("proxy address has a malformed password");
      server.password = std::move(*password);
    }
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("proxy address has an unclosed bracket");
    server.host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
    else if (!after.empty()) return fail("proxy address has text after its host");
    if (!parseAddress(server.host) || server.host.find(':') == std::string::npos) {
      return fail("proxy address has a malformed IPv6 address");
    }
  } else {
    auto colon = rest.find(':');
    server.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (server.host.empty()) return fail("proxy address has no host");
  if (server.host.find_first_of(" \t\r\n%") != std::string::npos) return fail("proxy address has a malformed host");
  if (port.empty()) port = "1080";
  if (!validPort(port)) return fail("proxy address has a malformed port");
  server.port = port;
  return server;
}

bool noProxyMatches(std::string_view list, std::string_view host, std::string_view port) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  while (host.ends_with('.')) host.remove_suffix(1);
  auto hostAddress = parseAddress(host);
  std::size_t from = 0;
  while (from < list.size()) {
    auto end = list.find_first_of(", \t", from);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(from, end - from);
    from = end + 1;
    if (!entry.empty() && matchEntry(entry, host, hostAddress, port)) return true;
  }
  return false;
}

Result<ProxyRoute> environmentProxy(const EnvironmentLookup& lookup, std::string_view host, std::string_view port) {
  const char* source = nullptr;
  std::optional<std::string> value;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    value = nonEmpty(lookup, name);
    if (value) {
      source = name;
      break;
    }
  }
  if (!value) return ProxyRoute{};
  auto noProxy = nonEmpty(lookup, "no_proxy");
  if (!noProxy) noProxy = nonEmpty(lookup, "NO_PROXY");
  if (noProxy && noProxyMatches(*noProxy, host, port)) return ProxyRoute{.named = true};
  auto server = parseProxyAddress(*value);
  if (!server) return std::unexpected(wrap(std::string("the ") + source + " setting", server.error()));
  return ProxyRoute{true, {std::move(*server)}};
}

Result<ProxyRoute> systemProxyRoute(const std::vector<std::string>& proxies, std::vector<std::string>& skipped) {
  ProxyRoute route{.named = true, .ways = {}};
  std::optional<Error> lastSkipped;
  bool anyProxy = false;
  for (std::string entry : proxies) {
    if (entry.starts_with("direct://")) {
      route.ways.emplace_back();
      continue;
    }
    // libproxy writes a PAC script's SOCKS and the desktop's SOCKS host as socks://.
    if (entry.starts_with("socks://")) entry = "socks5" + entry.substr(5);
    auto server = parseProxyAddress(entry);
    if (!server) {
      skipped.push_back(server.error().message + "; skipped");
      lastSkipped = server.error();
      continue;
    }
    anyProxy = true;
    route.ways.push_back(std::move(*server));
  }
  if (route.ways.empty() && lastSkipped) return std::unexpected(*lastSkipped);
  // Nothing but a direct way is what libproxy answers when nothing is set at all: such an answer
  // says no more than none.
  if (!anyProxy) return ProxyRoute{};
  return route;
}

namespace {

// The system's route to one endpoint, where the environment names none.
Result<ProxyRoute> systemRoute(const std::string& endpoint) {
  auto setting = platform::systemProxies("https://" + endpoint + "/");
  if (!setting.notice.empty()) logSettingNotice(setting.notice);
  std::vector<std::string> skipped;
  auto route = systemProxyRoute(setting.proxies, skipped);
  for (const auto& why : skipped) logSettingNotice(why);
  if (!route) return std::unexpected(wrap("the system's proxy setting", route.error()));
  return route;
}

}  // namespace

Result<ProxyRoute> proxyRoute(std::string_view host, std::string_view port) {
  // Kept per endpoint for the process. The lock guards the table only: a lookup of the system's
  // setting may take its whole limit, and no other endpoint's caller waits for it. A caller that
  // comes for an endpoint already being looked up (the spare's dial beside the query's) waits for
  // that lookup, which its limit bounds, instead of starting a second lookup process.
  static std::mutex mutex;
  static std::map<std::string, std::shared_future<Result<ProxyRoute>>> known;
  std::string key = joinHostPort(host, port);
  std::promise<Result<ProxyRoute>> lookingUp;
  {
    std::unique_lock lock(mutex);
    if (auto found = known.find(key); found != known.end()) {
      auto answer = found->second;
      lock.unlock();
      return answer.get();
    }
    known.emplace(key, lookingUp.get_future().share());
  }
  auto route = environmentProxy(
      [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      host, port);
  if (route && !route->named) route = systemRoute(key);
  lookingUp.set_value(route);
  return route;
}

}  // namespace hv::relay
