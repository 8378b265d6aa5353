#pragma once
// One attempt to reach one relay endpoint: name resolution, TCP connection (or the way through a
// proxy) and TLS handshake, all within one time limit.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "relay/frame.hpp"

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

// Connects to `target`, directly or through the proxy the system names for it, and completes a
// verified TLS handshake with the host as the server name, all before `limit` has passed. A
// failure at the proxy has kind ErrorKind::proxy.
Result<std::unique_ptr<Connection>> attemptConnection(const HostPort& target,
                                                      platform::Clock::duration limit = attemptLimit);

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
