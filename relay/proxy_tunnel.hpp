#pragma once
// A relay connection's way through a proxy: reaching the proxy and having it open a tunnel to the
// relay endpoint, before the TLS handshake with the relay runs inside that tunnel.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/proxy.hpp"
#include "platform/stream.hpp"
#include "relay/proxy_setting.hpp"

namespace hv::relay {

struct HostPort;

// Most tokens sent to an HTTP proxy in one attempt: Kerberos needs one, NTLM two, and Negotiate
// falling back to NTLM three.
inline constexpr int logonRoundLimit = 4;

// Where the exchange with the user's logon for a scheme the proxy offers ("Negotiate", "NTLM")
// comes from: the system's (platform::logonAuthentication), or a test's stand-in.
using LogonSource =
    std::function<std::unique_ptr<platform::LogonAuthentication>(std::string_view scheme, std::string_view host)>;

// A proxy connected to, and the addresses its name gave, for a new connection in place of one it
// closes.
struct ReachedProxy {
  boost::asio::ip::tcp::socket socket;
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
};

// Resolves the proxy's name and connects to it, before `deadline`. The failures, "proxy ... cannot
// be found: ..." and "proxy ... cannot be reached: ...", mean the proxy was told nothing, and
// another way may be tried.
Result<ReachedProxy> reachProxy(boost::asio::io_context& io, const ProxyServer& proxy,
                                platform::Clock::time_point deadline);

// Asks the proxy reached for a tunnel to `target`, all before `deadline`. The socket returned
// carries the tunnel, with nothing of it read yet. Every failure names the proxy (never its
// credentials or a token) and what happened there. An HTTP proxy that asks for Negotiate or
// NTLM, with no credentials in its address, gets them from the user's logon, where `logon` has
// one.
Result<boost::asio::ip::tcp::socket> openProxyTunnel(boost::asio::io_context& io, ReachedProxy reached,
                                                     const ProxyServer& proxy, const HostPort& target,
                                                     platform::Clock::time_point deadline,
                                                     const LogonSource& logon = platform::logonAuthentication);

// Both of the above under one deadline.
Result<boost::asio::ip::tcp::socket> openProxyTunnel(boost::asio::io_context& io, const ProxyServer& proxy,
                                                     const HostPort& target, platform::Clock::time_point deadline,
                                                     const LogonSource& logon = platform::logonAuthentication);

}  // namespace hv::relay
