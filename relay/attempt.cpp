#include "relay/attempt.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <charconv>
#include <future>
#include <optional>
#include <system_error>

#include "base/thread_group.hpp"
#include "log/log.hpp"
#include "platform/tls.hpp"
#include "relay/proxy_setting.hpp"
#include "relay/proxy_tunnel.hpp"

namespace hv::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using platform::Clock;

Error systemError(const boost::system::error_code& code) { return Error{lowerFirstLetter(code.message())}; }

// The threads of name resolutions, those their callers gave up on included, for the whole process.
ThreadGroup& resolverThreads() {
  static ThreadGroup threads;
  return threads;
}

// Connects one family's addresses one after another; two lanes race, the first connection wins.
class Race {
 public:
  Race(asio::io_context& io, const std::vector<tcp::endpoint>& addresses, Clock::time_point deadline)
      : io_(io), deadline_(deadline), lanes_{Lane(io), Lane(io)}, secondStart_(io) {
    auto firstFamily = addresses.front().protocol();
    for (const auto& address : addresses) {
      lanes_[address.protocol() == firstFamily ? 0 : 1].addresses.push_back(address);
    }
  }

  Result<tcp::socket> run() {
    if (lanes_[1].addresses.empty()) {
      lanes_[1].finished = true;
    } else {
      secondStart_.expires_after(secondFamilyDelay);
      secondStart_.async_wait([this](const boost::system::error_code& code) {
        if (!code && !over_ && !lanes_[1].started) start(lanes_[1]);
      });
    }
    start(lanes_[0]);
    io_.run_until(deadline_);
    bool timedOut = !over_;
    end();
    // Let every cancelled operation complete while this race still exists.
    io_.restart();
    io_.run();
    if (winner_) return std::move(*winner_);
    if (timedOut || !lastError_) return std::unexpected(timeoutError());
    return std::unexpected(systemError(lastError_));
  }

 private:
  struct Lane {
    explicit Lane(asio::io_context& io) : socket(io), timer(io) {}
    std::vector<tcp::endpoint> addresses;
    std::size_t next = 0;
    unsigned generation = 0;  // tells a stale timer from the current address's
    bool started = false;
    bool finished = false;
    tcp::socket socket;
    asio::steady_timer timer;
  };

  void start(Lane& lane) {
    lane.started = true;
    tryNext(lane);
  }

  void tryNext(Lane& lane) {
    if (over_) return;
    auto now = Clock::now();
    if (lane.next == lane.addresses.size() || now >= deadline_) {
      laneFinished(lane);
      return;
    }
    // An equal share of the time left for each address still to try, but no less than the
    // minimum, and never past the attempt's limit.
    auto left = deadline_ - now;
    auto share = left / static_cast<long>(lane.addresses.size() - lane.next);
    if (share < minimumAddressTime) share = std::min<Clock::duration>(minimumAddressTime, left);

    const tcp::endpoint& address = lane.addresses[lane.next++];
    unsigned generation = ++lane.generation;
    boost::system::error_code code;
    lane.socket = tcp::socket(io_);
    lane.socket.open(address.protocol(), code);
    if (code) {
      lastError_ = code;
      asio::post(io_, [this, &lane] { tryNext(lane); });
      return;
    }
    lane.timer.expires_at(now + share);
    lane.timer.async_wait([&lane, generation](const boost::system::error_code& code) {
      boost::system::error_code ignored;
      if (!code && lane.generation == generation) lane.socket.close(ignored);
    });
    lane.socket.async_connect(address, [this, &lane, generation](const boost::system::error_code& code) {
      connected(lane, generation, code);
    });
  }

  void connected(Lane& lane, unsigned generation, const boost::system::error_code& code) {
    if (over_ || lane.generation != generation) return;
    lane.timer.cancel();
    if (!code) {
      winner_.emplace(std::move(lane.socket));
      end();
      return;
    }
    lastError_ = code == asio::error::operation_aborted ? asio::error::timed_out : code;
    boost::system::error_code ignored;
    lane.socket.close(ignored);
    tryNext(lane);
  }

  void laneFinished(Lane& lane) {
    lane.finished = true;
    if (lanes_[0].finished && lanes_[1].finished) {
      end();
    } else if (&lane == &lanes_[0] && !lanes_[1].started) {
      // Nothing left to wait for on the first family: the second need not wait out its delay.
      secondStart_.cancel();
      start(lanes_[1]);
    }
  }

  void end() {
    over_ = true;
    secondStart_.cancel();
    for (Lane& lane : lanes_) {
      ++lane.generation;
      lane.timer.cancel();
      boost::system::error_code ignored;
      lane.socket.close(ignored);
    }
  }

  asio::io_context& io_;
  const Clock::time_point deadline_;
  Lane lanes_[2];
  asio::steady_timer secondStart_;
  std::optional<tcp::socket> winner_;
  boost::system::error_code lastError_;
  bool over_ = false;
};

}  // namespace

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string address;
  if (host.find(':') != std::string_view::npos) {
    address += '[';
    address += host;
    address += ']';
  } else {
    address += host;
  }
  address += ':';
  address += port;
  return address;
}

Result<HostPort> splitHostPort(std::string_view address) {
  HostPort parts;
  std::size_t portStart;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return fail("missing port in address " + std::string(address));
    }
    parts.host = address.substr(1, close - 1);
    portStart = close + 2;
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address " + std::string(address));
    parts.host = address.substr(0, colon);
    if (parts.host.find(':') != std::string::npos) {
      return fail("too many colons in address " + std::string(address));
    }
    portStart = colon + 1;
  }
  parts.port = address.substr(portStart);
  if (parts.host.empty() || parts.port.empty()) return fail("missing host or port in address " + std::string(address));
  return parts;
}

Result<std::vector<tcp::endpoint>> resolveAddresses(const std::string& host, const std::string& port,
                                                    Clock::time_point deadline) {
  boost::system::error_code code;
  auto literal = asio::ip::make_address(host, code);
  if (!code) {
    unsigned short number = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (error != std::errc() || end != port.data() + port.size()) return fail("invalid port " + port);
    return std::vector<tcp::endpoint>{tcp::endpoint(literal, number)};
  }

  // The system resolver cannot be interrupted: it runs on a thread of its own, which the caller
  // stops waiting for when the limit passes first and the group joins once it has finished.
  using Addresses = Result<std::vector<tcp::endpoint>>;
  auto answer = std::make_shared<std::promise<Addresses>>();
  auto future = answer->get_future();
  auto started = resolverThreads().start([answer, host, port] {
    // Asio throws when it cannot set up its reactor (out of descriptors, say).
    try {
      asio::io_context io;
      tcp::resolver resolver(io);
      boost::system::error_code code;
      auto results = resolver.resolve(host, port, code);
      std::vector<tcp::endpoint> addresses;
      for (const auto& result : results) addresses.push_back(result.endpoint());
      if (code) {
        answer->set_value(std::unexpected(systemError(code)));
      } else if (addresses.empty()) {
        answer->set_value(fail("no addresses for " + host));
      } else {
        answer->set_value(std::move(addresses));
      }
    } catch (const std::exception& error) {
      answer->set_value(fail(std::string("name resolution failed: ") + error.what()));
    }
  });
  if (!started) return fail("cannot start name resolution: " + started.error().message);
  if (future.wait_until(deadline) != std::future_status::ready) return std::unexpected(timeoutError());
  return future.get();
}

Result<tcp::socket> connectFirst(asio::io_context& io, const std::vector<tcp::endpoint>& addresses,
                                 Clock::time_point deadline) {
  if (addresses.empty()) return fail("no addresses to connect to");
  Race race(io, addresses, deadline);
  return race.run();
}

namespace {

// One way to `target`: its proxy, or the relay itself, reached before `reachBy`, then the proxy's
// tunnel and the TLS handshake before `deadline`.
WayOutcome attemptWay(const HostPort& target, const ProxyWay& way, Clock::time_point reachBy,
                      Clock::time_point deadline) {
  asio::io_context io;
  auto unreached = [](const Error& why) { return WayOutcome{std::unexpected(why), false}; };
  Result<tcp::socket> socket = std::unexpected(Error{});
  if (way) {
    auto reached = reachProxy(io, *way, reachBy);
    if (!reached) return unreached(reached.error());
    // The handshake below runs inside the proxy's tunnel, with the relay's name as before.
    socket = openProxyTunnel(io, std::move(*reached), *way, target, deadline);
  } else {
    auto addresses = resolveAddresses(target.host, target.port, reachBy);
    if (!addresses) return unreached(addresses.error());
    socket = connectFirst(io, *addresses, reachBy);
    if (!socket) return unreached(socket.error());
  }
  if (!socket) return {std::unexpected(socket.error())};
  platform::configureRelaySocket(static_cast<platform::NativeSocket>(socket->native_handle()));
  boost::system::error_code code;
  auto handle = socket->release(code);
  if (code) return {std::unexpected(systemError(code))};
  auto stream = platform::tlsClient(static_cast<platform::NativeSocket>(handle), target.host, deadline);
  if (std::string notice = platform::takeTlsNotice(); !notice.empty()) HV_LOG(notice);
  return {std::move(stream)};
}

Result<std::unique_ptr<Connection>> attemptOnce(const HostPort& target, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  auto route = proxyRoute(target.host, target.port);
  if (!route) return std::unexpected(Error{route.error().message, ErrorKind::proxy});
  return attemptWays(*route, deadline, [&](const ProxyWay& way, Clock::time_point reachBy) {
    return attemptWay(target, way, reachBy, deadline);
  });
}

}  // namespace

Result<std::unique_ptr<Connection>> attemptWays(const ProxyRoute& route, Clock::time_point deadline,
                                                const WayAttempt& attempt) {
  // What a proxy said is what the user can act on, so the last proxy to fail is the one named.
  std::optional<Error> proxyFailure;
  bool throughProxy = false;
  Error last{"no way to the relay"};
  for (std::size_t i = 0; i < route.ways.size(); ++i) {
    const ProxyWay& way = route.ways[i];
    const std::size_t waysLeft = route.ways.size() - i;
    auto now = Clock::now();
    auto reachBy = waysLeft == 1 || now >= deadline ? deadline : now + (deadline - now) / static_cast<long>(waysLeft);
    throughProxy = throughProxy || way.has_value();
    WayOutcome outcome = attempt(way, reachBy);
    if (outcome.connection) return std::move(outcome.connection);
    last = outcome.connection.error();
    if (way && last.kind == ErrorKind::proxy) proxyFailure = last;
    // A proxy that answered and refused (403, 407) has spoken for the relay: going around it
    // would take the user where the proxy's owner said no. Only a way that could not be reached
    // at all gives its turn to the next, as browsers do.
    if (outcome.reached || Clock::now() >= deadline) break;
  }
  if (proxyFailure) return std::unexpected(*proxyFailure);
  if (!throughProxy) return std::unexpected(Error{last.message, ErrorKind::direct});
  return std::unexpected(last);
}

Result<std::unique_ptr<Connection>> attemptConnection(const HostPort& target, Clock::duration limit) {
  // Asio's reactor and sockets throw when the process runs out of descriptors or memory: this
  // attempt fails, and nothing else.
  try {
    return attemptOnce(target, limit);
  } catch (const std::exception& error) {
    return fail(std::string("cannot connect: ") + error.what());
  }
}

}  // namespace hv::relay
