#include "tunnel/tcp_tunnel.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/thread_group.hpp"
#include "local/lingering_close.hpp"
#include "log/log.hpp"
#include "platform/peer.hpp"
#include "relay/query.hpp"
#include "tunnel/link_lifetime.hpp"

namespace hv::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Error socketError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return endOfStream();
  return Error{ec.message()};
}

// Runs `work` on a thread of `group`, which ends alone, with one log line, should the libraries
// under it throw. False, logged, when no thread can be started: the process has run out of threads
// or memory, and only the piece of work that wanted one is turned away.
template <class Work>
bool startThread(ThreadGroup& group, const char* what, Work work) {
  auto started = group.start([what, work = std::move(work)]() mutable {
    try {
      work();
    } catch (const std::exception& e) {
      HV_LOG(what, "failed:", e.what());
    }
  });
  if (!started) HV_LOG("no thread for", std::string(what) + ":", started.error());
  return started.has_value();
}

// Waits until the client has taken every byte sent to it, or `deadline` has passed.
void awaitDelivery(tcp::socket& local, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    auto unsent = platform::unsentBytes(static_cast<platform::NativeSocket>(local.native_handle()));
    if (!unsent || *unsent == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The two directions of a tunnel, each named for where its bytes go.
enum class Direction { toClient, toRelay };

// How one direction ends, one half of the tunnel at a time:
//   open      its source is carried to its sink;
//   draining  its sink takes no more (the client or the relay has gone), and what the source still
//             sends is read and dropped, so that closing never turns into a reset that throws
//             away bytes still on their way the other way;
//   closed    its source has ended, or the tunnel has been ended around it.
// A direction only moves forward, and each move is one function of TunnelEnds below.
enum class Flow { open, draining, closed };

// Which side ended the tunnel first: the relay (its stream ended, or a write to it failed) or the
// client (its stream ended, or a write to it failed).
enum class EndedBy { nobody, relay, client };

// The two directions' states, shared by the pumps that move them and the thread that ends the
// tunnel, which waits here for the moves its ending needs.
class TunnelEnds {
 public:
  // The client can take no more of the relay's bytes: the relay's are dropped from now on.
  void clientGone() { move(Direction::toClient, Flow::draining, EndedBy::client); }
  // The relay can take no more of the client's bytes: the client's are dropped from now on.
  void relayGone() { move(Direction::toRelay, Flow::draining, EndedBy::relay); }
  // The relay's stream has ended, cleanly between frames or cut (`cause` says how) when `cut`.
  void relayEnded(bool cut, std::string cause) {
    {
      std::lock_guard lock(mutex_);
      relayCut_ = cut;
      cutCause_ = std::move(cause);
    }
    move(Direction::toClient, Flow::closed, EndedBy::relay);
  }
  // The client's stream has ended (or failed).
  void clientEnded() { move(Direction::toRelay, Flow::closed, EndedBy::client); }

  // Waits until one side has ended the tunnel, as long as it takes, or until `stop`.
  EndedBy firstEnd(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return first_ != EndedBy::nobody; });
    return first_;
  }

  // Waits until `which` is closed; false when `deadline` or `stop` comes first.
  bool awaitClosed(Direction which, Clock::time_point deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, stop, deadline, [&] { return flow(which) == Flow::closed; });
  }

  // Waits until both directions are closed; false when `deadline` comes first.
  bool awaitBothClosed(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline,
                               [&] { return toClient_ == Flow::closed && toRelay_ == Flow::closed; });
  }

  // Why the relay's stream ended cut short, when it did.
  std::optional<std::string> relayCut() const {
    std::lock_guard lock(mutex_);
    if (toClient_ != Flow::closed || !relayCut_) return std::nullopt;
    return cutCause_;
  }

 private:
  Flow& flow(Direction which) { return which == Direction::toClient ? toClient_ : toRelay_; }

  void move(Direction which, Flow to, EndedBy side) {
    {
      std::lock_guard lock(mutex_);
      Flow& now = flow(which);
      if (now >= to) return;
      // A direction that was draining closes because its source ended after its sink had gone:
      // the side that ended the tunnel was the sink's.
      if (now == Flow::open && first_ == EndedBy::nobody) first_ = side;
      now = to;
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable_any changed_;
  Flow toClient_ = Flow::open;
  Flow toRelay_ = Flow::open;
  EndedBy first_ = EndedBy::nobody;
  bool relayCut_ = false;
  std::string cutCause_;
};

// What the pumps share with the thread that ends the tunnel.
struct TunnelState {
  TunnelEnds ends;
  RelayHeardClock relayHeard{Clock::now().time_since_epoch().count()};
};

// Relay to client, then, once the client can take no more, the relay's frames read and dropped
// until the relay ends: a relay connection closed with unread input would reset and lose what we
// sent it last.
void carryToClient(relay::Connection& relay, tcp::socket& local, const SpecialFrameHandler& special,
                   TunnelState& state) {
  PumpStop stop{false, Error{}};
  try {
    stop = pumpRelayToLocal(relay, local, special, &state.relayHeard);
  } catch (const std::exception& e) {
    // A pump that throws ends its direction as a client that went away would.
    HV_LOG("relay-to-client pump failed:", e.what());
  }
  if (stop.relayEnded) {
    bool cut = relay::cutShort(stop.cause);
    return state.ends.relayEnded(cut, cut ? stop.cause.message : std::string());
  }
  state.ends.clientGone();
  relay::FrameBuffer frame;
  while (relay::readFramed(relay, frame)) state.relayHeard = Clock::now().time_since_epoch().count();
  state.ends.relayEnded(false, {});
}

// Client to relay, then, once the relay can take no more, the client's bytes read and dropped
// until it closes, so that the tunnel's end reaches it as an end and not as a reset. The drain
// ends by `drainTime` after it began should nobody end it sooner.
void carryToRelay(tcp::socket& local, relay::Connection& relay, Clock::duration drainTime, TunnelState& state) {
  PumpStop stop{false, Error{}};
  try {
    stop = pumpLocalToRelay(local, relay);
  } catch (const std::exception& e) {
    HV_LOG("client-to-relay pump failed:", e.what());
  }
  if (stop.relayEnded) {
    state.ends.relayGone();
    hv::local::dropUntilClosed(local, Clock::now() + drainTime);
  }
  state.ends.clientEnded();
}

// The relay has ended the tunnel. Its last bytes reach the client, then an end of stream, and the
// client gets until `deadline` to close in turn. A relay connection that was cut instead leaves the
// client the bytes that came and no end of stream, which would tell it that it had them all: true
// then, and the client's connection is to be reset.
bool letClientFinish(TunnelEnds& ends, tcp::socket& local, Clock::time_point deadline, std::stop_token stop) {
  // A failed write to the relay can come first while the relay's last frames are still on their way.
  if (!ends.awaitClosed(Direction::toClient, deadline, stop)) return false;
  if (auto cause = ends.relayCut()) {
    HV_LOG("the relay connection broke off, so the client's is reset:", *cause);
    awaitDelivery(local, deadline);
    return true;
  }
  boost::system::error_code ec;
  local.shutdown(tcp::socket::shutdown_send, ec);
  ends.awaitClosed(Direction::toRelay, deadline, stop);
  return false;
}

// The client has ended the tunnel and its last bytes are queued toward the relay. The relay is still
// read (and carried to the client while it takes it) until it ends, has been quiet for `quiet`, or
// `deadline` has passed.
void letRelayFinish(TunnelState& state, Clock::duration quiet, Clock::time_point deadline, std::stop_token stop) {
  for (;;) {
    auto quietAt = Clock::time_point(Clock::duration(state.relayHeard.load())) + quiet;
    auto wakeAt = std::min(quietAt, deadline);
    if (Clock::now() >= wakeAt || stop.stop_requested()) return;
    if (state.ends.awaitClosed(Direction::toClient, wakeAt, stop)) return;
  }
}

// Both directions are past the point where their bytes matter: wake whichever pump still waits on
// a connection, and close the client's once they have let go of it, with a reset when
// `resetClient`. Shutting a socket down wakes a blocked read on Linux; on Windows only closing it does.
void endTunnel(TunnelState& state, tcp::socket& local, relay::Connection& relay, bool resetClient = false) {
  boost::system::error_code ignored;
  // Shutting the sending side would end the client's stream in order before the reset.
  local.shutdown(resetClient ? tcp::socket::shutdown_receive : tcp::socket::shutdown_both, ignored);
  relay.close();
  state.ends.awaitBothClosed(Clock::now() + std::chrono::seconds(1));
  if (resetClient) local.set_option(asio::socket_base::linger(true, 0), ignored);
  local.close(ignored);
}

// "3 s", or "250 ms" for what is not whole seconds.
std::string durationText(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Told once, when the client has let go of its connection and the tunnel only finishes with the
// relay (for at most the drain time).
using ClientLetGo = std::function<void()>;

Result<> carryConnection(tcp::socket local, const std::string& token, const TcpTunnelParts& parts,
                         std::stop_token stop, const ClientLetGo& clientLetGo);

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
        guard_(io, parts.admits, "the tunnel port"),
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
    // A connection accepted in the moment between the link's end and the listener's closing is
    // ended with it; the others have ended already, their threads only wait to be joined.
    connections_.requestStop();
    connections_.join();
    if (failure_) return std::unexpected(*failure_);
    return status_;
  }

 private:
  void acceptNext() {
    listener_.async_accept([this](const boost::system::error_code& ec, tcp::socket local) {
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
      if (guard_.admit(local)) {
        if (open_.load() >= parts_.maxConnections) {
          turnAway(local, std::to_string(parts_.maxConnections) + " are open already");
        } else if (tunnels_.load() >= parts_.maxTunnels) {
          turnAway(local, std::to_string(parts_.maxTunnels) + " tunnels are open or still ending");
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

  // Past a cap, a connection is reset at once; one line says so for each burst of them.
  void turnAway(tcp::socket& local, const std::string& why) {
    if (!std::exchange(turningAway_, true)) HV_LOG("turning away connections to the tunnel port:", why);
    boost::system::error_code ignored;
    local.set_option(asio::socket_base::linger(true, 0), ignored);
    local.close(ignored);
  }

  void carry(tcp::socket local) {
    // A burst lasts until the link has room to spare again, so a steady flood is one line.
    if (open_.load() < parts_.maxConnections / 2 && tunnels_.load() < parts_.maxTunnels / 2) turningAway_ = false;
    lifetime_->connectionOpened();
    ++open_;
    ++tunnels_;
    auto socket = std::make_shared<tcp::socket>(std::move(local));
    auto started = connections_.start([this, socket](std::stop_token stop) {
      bool clientHolds = true;
      // A tunnel that only finishes with the relay leaves its place to the client's next connection.
      auto letGo = [&] {
        if (std::exchange(clientHolds, false)) --open_;
      };
      bool carried = false;
      try {
        carried = carryConnection(std::move(*socket), token_, parts_, stop, letGo).has_value();
      } catch (const std::exception& e) {
        HV_LOG("a tunnel failed:", e.what());
      }
      letGo();
      --tunnels_;
      lifetime_->connectionClosed(carried);
    });
    if (!started) {
      // Out of threads: this connection alone is turned away, closed with the thread's function.
      HV_LOG("no thread for a connection to the tunnel port:", started.error());
      --open_;
      --tunnels_;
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
    guard_.close();
  }

  asio::io_context& io_;
  tcp::acceptor& listener_;
  asio::steady_timer firstWait_;  // the first connection's time limit
  asio::steady_timer retry_;      // the next accept after a failed one
  asio::steady_timer waiterRetry_;  // the next start of the waiter after a failed one
  std::string token_;
  TcpTunnelParts parts_;
  local::PortGuard guard_;  // its summary timer runs on the context's thread
  std::shared_ptr<LinkLifetime> lifetime_;
  // The connections the user's clients hold open, and the tunnels that carry them or still finish
  // with the relay after the client let go; the threads carrying them count themselves out.
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> tunnels_{0};
  // One thread per connection, each running its tunnel; those that have ended are joined as new
  // connections come, the rest before run() returns.
  ThreadGroup connections_;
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

namespace {

Result<> carryConnection(tcp::socket local, const std::string& token, const TcpTunnelParts& parts,
                         std::stop_token stop, const ClientLetGo& clientLetGo) {
  boost::system::error_code ignored;
  auto dialed = parts.dial();
  if (!dialed) {
    HV_LOG("TLS connect failed:", dialed.error());
    local.close(ignored);
    return std::unexpected(dialed.error());
  }
  std::unique_ptr<relay::Connection> relayConn = std::move(*dialed);
  if (auto sent = relay::sendTokenHandshake(*relayConn, token); !sent) {
    HV_LOG("Handshake failed:", sent.error());
    relayConn->close();
    local.close(ignored);
    return sent;
  }
  // The local socket never had a deadline; the relay's handshake deadline must not outlive it.
  relayConn->clearDeadlines();

  TunnelState state;
  // Declared after what they use: leaving this function joins them first.
  ThreadGroup pumps;
  bool relayPump = startThread(pumps, "the tunnel's relay-to-client pump",
                               [&] { carryToClient(*relayConn, local, parts.handleSpecialFrame, state); });
  if (!relayPump) {
    relayConn->close();
    local.close(ignored);
    return fail("no thread for the tunnel");
  }
  bool localPump = startThread(pumps, "the tunnel's client-to-relay pump",
                               [&] { carryToRelay(local, *relayConn, parts.drainTimeout, state); });
  if (!localPump) {
    endTunnel(state, local, *relayConn);
    return fail("no thread for the tunnel");
  }
  // Whichever side ended the tunnel, the bytes it was sent last may still be queued toward it. The
  // link's end ends a tunnel still open at once: every wait below gives way to `stop`.
  EndedBy first = state.ends.firstEnd(stop);
  auto deadline = Clock::now() + parts.drainTimeout;
  bool cut = false;
  if (first == EndedBy::relay) {
    cut = letClientFinish(state.ends, local, deadline, stop);
  } else {
    clientLetGo();
    letRelayFinish(state, parts.relayQuietTime, deadline, stop);
  }
  endTunnel(state, local, *relayConn, cut);
  pumps.join();
  return {};
}

}  // namespace

Result<> proxyTCP(tcp::socket local, std::string token, const TcpTunnelParts& parts) {
  return carryConnection(std::move(local), token, parts, {}, [] {});
}

TcpTunnelParts realTcpTunnelParts(std::string_view protocol) {
  TcpTunnelParts parts;
  parts.idleGrace = linkGrace(protocol);
  return parts;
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
