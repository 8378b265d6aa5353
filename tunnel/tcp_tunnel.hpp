#pragma once
// Carries each connection of the user's own clients through a relay tunnel of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "desktop/launch.hpp"
#include "notify/queue.hpp"
#include "relay/dial.hpp"
#include "relay/frame.hpp"
#include "local/local_peer.hpp"

namespace hv::tunnel {

using tcp = boost::asio::ip::tcp;
using SpecialFrameHandler = std::function<void(std::uint8_t type, std::span<const std::uint8_t> payload)>;

inline constexpr std::size_t maxLinkConnections = 64;
// A tunnel whose client has let go still reads the relay for up to its drain time (2 s) and keeps
// its three threads meanwhile: as many again as the open ones may be ending at once.
inline constexpr std::size_t maxLinkTunnels = 2 * maxLinkConnections;

// What the tunnel reaches outside itself. The defaults are the program's own (realTcpTunnelParts
// adds the grace of the link's kind); tests put doubles in.
struct TcpTunnelParts {
  // Starts the user's client; the link keeps what it returns (a watch on a client it started) until
  // the link is done.
  std::function<Result<ClientWatch>(std::string_view protocol, int port)> launch = [](std::string_view protocol,
                                                                                        int port) {
    return launchClient(protocol, port);
  };
  std::function<Result<std::unique_ptr<relay::Connection>>()> dial = relay::dial;
  // Takes each notification frame on the pump's own thread, so it must return at once.
  SpecialFrameHandler handleSpecialFrame = [](std::uint8_t type, std::span<const std::uint8_t> payload) {
    notify::queueSpecialFrame(type, payload);
  };
  // Admits only connections from the user's own processes.
  local::PeerCheck admits = local::ownedByThisUser;
  // A client that has not connected by then is not coming (no handler for the scheme, say).
  std::chrono::milliseconds acceptTimeout = std::chrono::minutes(2);
  // Once no connection has been open for this long, the link is done and the process ends. The
  // program sets it from the link's protocol (linkGrace).
  std::chrono::milliseconds idleGrace = std::chrono::seconds(3);
  // The longest the end of a tunnel waits for the side that did not end it to take its last bytes.
  std::chrono::milliseconds drainTimeout = std::chrono::seconds(2);
  // The most connections the user's clients hold open on the link at once, each a relay connection
  // and three threads: far more than a browser opens to one host (6, and its WebSockets) or any
  // other client uses. One past it is reset at once.
  std::size_t maxConnections = maxLinkConnections;
  // The most tunnels at once, those still finishing with the relay after their client let go
  // included: what bounds the link's threads (three each). One past it is reset at once.
  std::size_t maxTunnels = maxLinkTunnels;
  // Once the client has ended, the relay counts as done with the tunnel after this long in silence.
  std::chrono::milliseconds relayQuietTime = std::chrono::milliseconds(250);
};

// The program's own parts for a link of `protocol`, with the grace that suits its kind of client.
TcpTunnelParts realTcpTunnelParts(std::string_view protocol);

// Returns once the link is done, which is once no connection has been open for `idleGrace`, with
// the status the process ends with: 0 when any connection was carried, else 1. Every thread the
// link started has been joined by then. Fails when the client could not be started or did not
// connect in time.
Result<int> runGenericTunnel(std::string_view protocol, std::string_view token, const TcpTunnelParts& parts);

// Joins `local` to a new relay tunnel for `token` and returns once either side has ended it and
// the other has had its last bytes, with both connections closed. Fails, logged and with `local`
// closed, when the relay side could not be set up.
Result<> proxyTCP(tcp::socket local, std::string token, const TcpTunnelParts& parts = {});

// Why a pump stopped: which connection ended it, and how.
struct PumpStop {
  bool relayEnded;  // false when the client's connection did
  Error cause;
};

// When the relay was last heard from, in steady-clock ticks.
using RelayHeardClock = std::atomic<std::chrono::steady_clock::rep>;

// Relay to local: data frames are written to `local` in full, notification frames are handed to
// `special` (which must not block), frames of any other type are dropped. Each frame read is noted
// in `heard`, when given.
PumpStop pumpRelayToLocal(relay::Connection& relay, tcp::socket& local, const SpecialFrameHandler& special,
                          RelayHeardClock* heard = nullptr);

// Local to relay: each read of at most localReadSize bytes goes out as one data frame; reads of
// input that was already waiting share the write of the first.
PumpStop pumpLocalToRelay(tcp::socket& local, relay::Connection& relay);

inline constexpr std::size_t localReadSize = 8192;

}  // namespace hv::tunnel
