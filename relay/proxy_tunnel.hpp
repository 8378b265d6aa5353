#pragma once
// A relay connection's way through a proxy: reaching the proxy and having it open a tunnel to the
// relay endpoint, before the TLS handshake with the relay runs inside that tunnel.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "platform/stream.hpp"
#include "relay/proxy_setting.hpp"

namespace hv::relay {

struct HostPort;

// Connects to `proxy` and asks it for a tunnel to `target`, all before `deadline`. The socket
// returned carries the tunnel, with nothing of it read yet. Every failure names the proxy (never
// its credentials) and what happened there.
Result<boost::asio::ip::tcp::socket> openProxyTunnel(boost::asio::io_context& io, const ProxyServer& proxy,
                                                     const HostPort& target, platform::Clock::time_point deadline);

}  // namespace hv::relay
