#include "tunnel/tcp_tunnel.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "log/log.hpp"
#include "platform/peer.hpp"
#include "relay/query.hpp"
#include "tunnel/completion_queue.hpp"
#include "tunnel/link_lifetime.hpp"

namespace hv::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

enum class Pump { relayToLocal, localToRelay };

// What one pump posts when it stops: which pump, whether the relay or the client ended it, and
// whether the relay connection broke instead of ending between frames.
struct PumpEnd {
  Pump which;
  bool relayEnded;
  bool relayCut = false;
  std::string cause;  // why the relay connection broke
};

// Where the two pumps report that they stopped.
using PumpEnds = CompletionQueue<PumpEnd, 2>;

// Runs `work` on a thread of its own, which ends alone, with one log line, should the libraries under
// it throw. False, logged, when no thread can be started: the process has run out of threads or
// memory, and only the piece of work that wanted one is turned away.
template <class Work>
bool startThread(const char* what, Work work) {
  try {
    std::thread([what, work = std::move(work)]() mutable {
      try {
        work();
      } catch (const std::exception& e) {
        HV_LOG(what, "failed:", e.what());
      }
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    HV_LOG("no thread for", std::string(what) + ":", e.what());
    return false;
  }
}

Error socketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return endOfStream();
  return Error{ec.message()};
}

// Reads and drops whatever the client still sends until it closes, so that ending the tunnel
// closes the socket with a FIN behind the bytes still queued for the client: closing a socket with
// unread input sends a reset instead, and the reset throws those bytes away.
void discardUntilClosed(tcp::socket& local, Clock::time_point deadline) {
  boost::system::error_code ec;
  local.non_blocking(true, ec);
  if (ec) return;
  std::array<std::uint8_t, 4096> scrap;
  while (Clock::now() < deadline) {
    local.read_some(asio::buffer(scrap), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (ec) {
      return;
    }
  }
}

// Waits until the client has taken every byte sent to it, or `deadline` has passed.
void awaitDelivery(tcp::socket& local, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    auto unsent = platform::unsentBytes(static_cast<platform::NativeSocket>(local.native_handle()));
    if (!unsent || *unsent == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The relay has ended the tunnel. Its last bytes reach the client, then an end of stream, and the
// client gets until `deadline` to close in turn before the tunnel ends. True when the relay
// connection was cut instead: the client then gets the bytes that came, and no end of stream, which
// would tell it that it had them all; its connection is to be reset.
bool letClientFinish(PumpEnd first, tcp::socket& local, PumpEnds& queue, Clock::time_point deadline) {
  PumpEnd relayEnd = first;
  // A failed write to the relay can come first while the relay's last frames are still on their way.
  if (first.which == Pump::localToRelay) {
    auto next = queue.next(deadline);
    if (!next) return false;
    relayEnd = *next;
  }
  if (relayEnd.relayCut) {
    HV_LOG("the relay connection broke off, so the client's is reset:", relayEnd.cause);
    awaitDelivery(local, deadline);
    return true;
  }
  boost::system::error_code ec;
  local.shutdown(tcp::socket::shutdown_send, ec);
  // Only once the local-to-relay pump has stopped is this thread the client's one reader.
  if (first.which == Pump::relayToLocal && !queue.next(deadline)) return false;
  discardUntilClosed(local, deadline);
  return false;
}

// What the pumps share with the thread that ends the tunnel.
struct TunnelState {
  PumpEnds ends;
  RelayHeardClock relayHeard{Clock::now().time_since_epoch().count()};
};

// Reads and drops the relay's frames until it ends, for when the client can no longer take them.
void discardRelay(relay::Connection& relay, RelayHeardClock& heard) {
  relay::FrameBuffer frame;
  while (relay::readFramed(relay, frame)) heard = Clock::now().time_since_epoch().count();
}

// The client has ended the tunnel and its last bytes are queued toward the relay. Closing the relay
// connection while the relay's own bytes wait unread would reset the connection and throw ours away, so the
// relay is still read (and carried to the client while it takes it) until the relay has been quiet
// for `quiet`, has ended, or `deadline` has passed.
void letRelayFinish(PumpEnd first, const std::shared_ptr<TunnelState>& state,
                    const std::shared_ptr<relay::Connection>& relay, Clock::duration quiet,
                    Clock::time_point deadline) {
  auto discard = [&] { startThread("the relay's last frames", [state, relay] { discardRelay(*relay, state->relayHeard); }); };
  if (first.which == Pump::relayToLocal) discard();
  for (;;) {
    auto quietAt = Clock::time_point(Clock::duration(state->relayHeard.load())) + quiet;
    auto wakeAt = std::min(quietAt, deadline);
    if (Clock::now() >= wakeAt) return;
    auto next = state->ends.next(wakeAt);
    if (!next || next->which != Pump::relayToLocal) continue;
    if (next->relayEnded) return;
    discard();
  }
}

// Both pumps are past the point where their tunnel's bytes matter: wake whichever still waits on a
// connection, and close the client's once they have let go of it, with a reset when `resetClient`.
// Shutting a socket down wakes a blocked read on Linux; on Windows only closing it does.
void endTunnel(TunnelState& state, tcp::socket& local, relay::Connection& relay, bool resetClient = false) {
  boost::system::error_code ignored;
  // Shutting the sending side would end the client's stream in order before the reset.
  local.shutdown(resetClient ? tcp::socket::shutdown_receive : tcp::socket::shutdown_both, ignored);
  relay.close();
  state.ends.allPosted(Clock::now() + std::chrono::seconds(1));
  if (resetClient) local.set_option(asio::socket_base::linger(true, 0), ignored);
  local.close(ignored);
}

// The context the carried connections' sockets belong to. Their pumps are never waited for and may
// outlive the listener, so it lives as long as the process.
asio::io_context& carriedSockets() {
  static auto* io = new asio::io_context;
  return *io;
}

// "3 s", or "250 ms" for what is not whole seconds.
std::string durationText(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Accepts the user's connections on the link's port, each carried on a relay tunnel of its own.
class LinkListener {
 public:
  LinkListener(asio::io_context& io, tcp::acceptor& listener, std::string_view token, const TcpTunnelParts& parts)
      : io_(io),
        listener_(listener),
        firstWait_(io, parts.acceptTimeout),
        retry_(io),
        waiterRetry_(io),
        token_(token),
        parts_(parts),
        lifetime_(std::make_shared<LinkLifetime>(parts.idleGrace)) {}

  // Runs until the link is done and returns its status; fails when no client of the user's
  // connected in time.
  Result<int> run() {
    firstWait_.async_wait([this](const boost::system::error_code& ec) {
      if (ec || firstCarried_) return;
      failure_ = Error{"timed out waiting for the client to connect", ErrorKind::timedOut};
      stop();
    });
    acceptNext();
    io_.run();
    if (waiter_.joinable()) waiter_.join();
    if (failure_) return std::unexpected(*failure_);
    return status_;
  }

 private:
  void acceptNext() {
    listener_.async_accept(carriedSockets(), [this](const boost::system::error_code& ec, tcp::socket local) {
      if (ec == asio::error::operation_aborted || stopped_) return;
      if (ec) {
        if (!firstCarried_) {
          failure_ = socketError(ec);
          return stop();
        }
        // Out of descriptors for a moment, say: the connections already carried go on.
        HV_LOG("failed to accept local connection:", socketError(ec));
        retry_.expires_after(std::chrono::milliseconds(100));
        retry_.async_wait([this](const boost::system::error_code& ec) {
          if (!ec) acceptNext();
        });
        return;
      }
      if (web::admitLocalConnection(local, parts_.admits, "the tunnel port")) {
        if (carrying_->load() >= parts_.maxConnections) {
          turnAway(local);
        } else {
          // Counted open before the waiter first looks.
          carry(std::move(local));
          if (!firstCarried_) {
            firstCarried_ = true;
            firstWait_.cancel();
            startWaiter();
          }
        }
      }
      acceptNext();
    });
  }

  // Past the cap, a connection is reset at once; one line says so for each burst of them.
  void turnAway(tcp::socket& local) {
    if (!std::exchange(turningAway_, true)) {
      HV_LOG("turning away connections to the tunnel port:", parts_.maxConnections, "are open already");
    }
    boost::system::error_code ignored;
    local.set_option(asio::socket_base::linger(true, 0), ignored);
    local.close(ignored);
  }

  void carry(tcp::socket local) {
    // A burst lasts until the link has room to spare again, so a steady flood is one line.
    if (carrying_->load() < parts_.maxConnections / 2) turningAway_ = false;
    lifetime_->connectionOpened();
    ++*carrying_;
    try {
      std::thread([local = std::move(local), token = token_, parts = parts_, lifetime = lifetime_,
                   carrying = carrying_]() mutable {
        bool carried = false;
        try {
          carried = proxyTCP(std::move(local), std::move(token), parts).has_value();
        } catch (const std::exception& e) {
          HV_LOG("a tunnel failed:", e.what());
        }
        --*carrying;
        lifetime->connectionClosed(carried);
      }).detach();
    } catch (const std::system_error& e) {
      // Out of threads: this connection alone is turned away, closed with the thread's function.
      HV_LOG("no thread for a connection to the tunnel port:", e.what());
      --*carrying_;
      lifetime_->connectionClosed(false);
    }
  }

  // The thread that waits for the link to be done; tried again shortly while none can be started.
  void startWaiter() {
    try {
      waiter_ = std::thread([this] {
        status_ = lifetime_->waitUntilDone();
        HV_LOG("no connection has been open for", durationText(lifetime_->grace()) + ": the link is done");
        asio::post(io_, [this] { stop(); });
      });
    } catch (const std::system_error& e) {
      HV_LOG("no thread to watch the link, trying again:", e.what());
      waiterRetry_.expires_after(std::chrono::milliseconds(100));
      waiterRetry_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !stopped_) startWaiter();
      });
    }
  }

  void stop() {
    stopped_ = true;
    boost::system::error_code ignored;
    listener_.close(ignored);
    retry_.cancel();
    waiterRetry_.cancel();
  }

  asio::io_context& io_;
  tcp::acceptor& listener_;
  asio::steady_timer firstWait_;  // the first connection's time limit
  asio::steady_timer retry_;      // the next accept after a failed one
  asio::steady_timer waiterRetry_;  // the next start of the waiter after a failed one
  std::string token_;
  TcpTunnelParts parts_;
  std::shared_ptr<LinkLifetime> lifetime_;
  // The connections being carried now; the threads carrying them count themselves out.
  std::shared_ptr<std::atomic<std::size_t>> carrying_ = std::make_shared<std::atomic<std::size_t>>(0);
  // Touched only by the thread running the context.
  bool turningAway_ = false;  // a burst past the cap has been logged
  bool firstCarried_ = false;
  bool stopped_ = false;
  std::optional<Error> failure_;
  std::thread waiter_;
  int status_ = 0;  // written by the waiter before it stops the context
};

}  // namespace

PumpStop pumpRelayToLocal(relay::Connection& relay, tcp::socket& local, const SpecialFrameHandler& special,
                          RelayHeardClock* heard) {
  relay::FrameBuffer frame;
  for (;;) {
    if (auto got = relay::readFramed(relay, frame); !got) return {true, got.error()};
    if (heard) *heard = Clock::now().time_since_epoch().count();
    if (frame.type != relay::dataFrame) {
      // Nothing but a notification means anything to us; it is queued, never waited for.
      if (frame.type == relay::notificationFrame) special(frame.type, frame.payload());
      continue;
    }
    if (frame.size == 0) continue;
    boost::system::error_code ec;
    asio::write(local, asio::buffer(frame.storage.get(), frame.size), ec);
    if (ec) return {false, socketError(ec)};
  }
}

namespace {

// The most local reads that leave together: enough for a few full TLS records per send.
constexpr std::size_t batchedReads = 8;

// After a read that filled its buffer, the client may have more waiting: each further read of what
// is already there becomes a frame of its own in `batch`. Nothing is waited for. A read that fails
// here is left in `ec` for after the batch has gone.
void readWaiting(tcp::socket& local, relay::FrameBatch& batch, boost::system::error_code& ec) {
  std::size_t waiting = local.available(ec);
  if (ec) {
    ec.clear();
    return;
  }
  while (waiting > 0 && batch.frames() < batchedReads) {
    auto room = batch.room(localReadSize);
    std::size_t n = local.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec || n == 0) return;
    batch.add(relay::dataFrame, n);
    // A short read took all there was.
    if (n < localReadSize) return;
    waiting -= std::min(waiting, n);
  }
}

}  // namespace

PumpStop pumpLocalToRelay(tcp::socket& local, relay::Connection& relay) {
  relay::FrameBatch batch(batchedReads * (relay::frameHeaderSize + localReadSize));
  for (;;) {
    boost::system::error_code ec;
    auto room = batch.room(localReadSize);
    std::size_t n = local.read_some(asio::buffer(room.data(), room.size()), ec);
    if (ec) return {false, socketError(ec)};
    if (n == 0) return {false, endOfStream()};
    batch.add(relay::dataFrame, n);
    if (n == localReadSize) readWaiting(local, batch, ec);
    if (auto sent = relay::writeFrames(relay, batch); !sent) return {true, sent.error()};
    if (ec) return {false, socketError(ec)};
  }
}

Result<> proxyTCP(tcp::socket local, std::string token, const TcpTunnelParts& parts) {
  boost::system::error_code ignored;
  auto dialed = parts.dial();
  if (!dialed) {
    HV_LOG("TLS connect failed:", dialed.error());
    local.close(ignored);
    return std::unexpected(dialed.error());
  }
  std::shared_ptr<relay::Connection> relayConn = std::move(*dialed);
  if (auto sent = relay::sendTokenHandshake(*relayConn, token); !sent) {
    HV_LOG("Handshake failed:", sent.error());
    relayConn->close();
    local.close(ignored);
    return sent;
  }
  // The local socket never had a deadline; the relay's handshake deadline must not outlive it.
  relayConn->clearDeadlines();

  // Shared with the pumps, which may let go only after the tunnel's end has been decided.
  auto localConn = std::make_shared<tcp::socket>(std::move(local));
  auto state = std::make_shared<TunnelState>();
  // A pump that throws ends its tunnel as a client that went away would: it still posts its end.
  bool relayPump = startThread("the tunnel's relay-to-client pump", [relayConn, localConn, state,
                                                                      special = parts.handleSpecialFrame] {
    PumpEnd end{Pump::relayToLocal, false};
    try {
      PumpStop stop = pumpRelayToLocal(*relayConn, *localConn, special, &state->relayHeard);
      end.relayEnded = stop.relayEnded;
      end.relayCut = stop.relayEnded && relay::cutShort(stop.cause);
      if (end.relayCut) end.cause = stop.cause.message;
    } catch (const std::exception& e) {
      HV_LOG("relay-to-client pump failed:", e.what());
    }
    state->ends.post(end);
  });
  if (!relayPump) {
    relayConn->close();
    localConn->close(ignored);
    return fail("no thread for the tunnel");
  }
  bool localPump = startThread("the tunnel's client-to-relay pump", [relayConn, localConn, state] {
    PumpEnd end{Pump::localToRelay, false};
    try {
      end.relayEnded = pumpLocalToRelay(*localConn, *relayConn).relayEnded;
    } catch (const std::exception& e) {
      HV_LOG("client-to-relay pump failed:", e.what());
    }
    state->ends.post(end);
  });
  if (!localPump) {
    endTunnel(*state, *localConn, *relayConn);
    return fail("no thread for the tunnel");
  }

  // Whichever side ended the tunnel, the bytes it was sent last may still be queued toward it.
  PumpEnd first = state->ends.next();
  auto deadline = Clock::now() + parts.drainTimeout;
  bool cut = false;
  if (first.relayEnded) {
    cut = letClientFinish(first, *localConn, state->ends, deadline);
  } else {
    letRelayFinish(first, state, relayConn, parts.relayQuietTime, deadline);
  }
  endTunnel(*state, *localConn, *relayConn, cut);
  return {};
}

Result<int> runGenericTunnel(std::string_view protocol, std::string_view token) {
  TcpTunnelParts parts;
  parts.idleGrace = linkGrace(protocol);
  return runGenericTunnel(protocol, token, parts);
}

Result<int> runGenericTunnel(std::string_view protocol, std::string_view token, const TcpTunnelParts& parts) {
  asio::io_context io;
  tcp::acceptor listener(io);
  boost::system::error_code ec;
  // No address reuse: on Windows it would let another program bind the same port.
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(wrap("failed to open local port", socketError(ec)));
  int port = listener.local_endpoint(ec).port();
  if (ec) return std::unexpected(wrap("failed to open local port", socketError(ec)));

  auto launched = parts.launch(protocol, port);
  if (!launched) return std::unexpected(wrap("failed to launch client", launched.error()));
  // The client's watch ends with the link; a client still running then is not waited for.
  ClientWatch client = std::move(*launched);
  // Browsers open several connections at once, and RDP clients reconnect: each one the user's own
  // processes make is carried until the link falls idle.
  LinkListener link(io, listener, token, parts);
  auto ran = link.run();
  if (!ran) return std::unexpected(wrap("failed to accept local connection", ran.error()));
  return *ran;
}

}  // namespace hv::tunnel
