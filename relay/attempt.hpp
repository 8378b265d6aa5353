#pragma once
// One attempt to reach one relay endpoint: name resolution, TCP connection (or the way through a
// proxy) and TLS handshake, all within one time limit.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "relay/frame.hpp"
#include "relay/proxy_setting.hpp"

namespace hv::relay {

inline constexpr auto attemptLimit = std::chrono::seconds(3);
// When the name has addresses of both families, the second family waits this long for the first.
inline constexpr auto secondFamilyDelay = std::chrono::milliseconds(300);
// No address of a family is given less than this (unless less time is left).
inline constexpr auto minimumAddressTime = std::chrono::seconds(2);

// "host:port", or "[host]:port" when the host is an IPv6 literal.
std::string joinHostPort(std::string_view host, std::string_view port);

struct HostPort {
  std::string host;
  std::string port;
};
// The reverse of joinHostPort; fails on text without a port.
Result<HostPort> splitHostPort(std::string_view address);

// Connects to `target` by the first way of its route that can be reached (a proxy, or directly)
// and completes a verified TLS handshake with the host as the server name, all before `limit` has
// passed. When a proxy failed on the way the failure is the last such proxy's, of kind
// ErrorKind::proxy; when every way tried was direct, its kind is ErrorKind::direct.
Result<std::unique_ptr<Connection>> attemptConnection(const HostPort& target,
                                                      platform::Clock::duration limit = attemptLimit);

// How one way of an attempt went: the connection, or why not and whether the proxy (for a direct
// way, the relay) was reached at all. One that was not was told nothing, and the next way may go.
struct WayOutcome {
  Result<std::unique_ptr<Connection>> connection;
  bool reached = true;
};
// One way tried: reaching its proxy, or the relay, before `reachBy`; the rest before the attempt's
// deadline.
using WayAttempt = std::function<WayOutcome(const ProxyWay& way, platform::Clock::time_point reachBy)>;

// The route's ways in order until one connects or one that was reached fails, before `deadline`.
// Each way but the last may take to reach an equal share of the time left for the ways still to
// try; the last has all of it. The failure is as attemptConnection's.
Result<std::unique_ptr<Connection>> attemptWays(const ProxyRoute& route, platform::Clock::time_point deadline,
                                                const WayAttempt& attempt);

// The addresses of `host`, in the resolver's order, or a failure once `deadline` has passed.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolveAddresses(
    const std::string& host, const std::string& port, platform::Clock::time_point deadline);

// The first TCP connection made to any of `addresses` before `deadline`. The addresses are split
// by family, the first family being that of the first address; each family's addresses are tried
// one after another, and the second family starts after secondFamilyDelay unless the first has
// connected (or at once when the first has run out of addresses).
Result<boost::asio::ip::tcp::socket> connectFirst(boost::asio::io_context& io,
                                                  const std::vector<boost::asio::ip::tcp::endpoint>& addresses,
                                                  platform::Clock::time_point deadline);

}  // namespace hv::relay
