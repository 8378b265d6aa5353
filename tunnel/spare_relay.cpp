#include "tunnel/spare_relay.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <tuple>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace hv::tunnel {

namespace {
using Clock = std::chrono::steady_clock;
using AgeTime = platform::BootClock::time_point;

class TunnelConnection;
}  // namespace

struct SpareRelay::State {
  // Defined below TunnelConnection, which they destroy.
  State(RelayDial dial, RelayDial dialAhead, SpareTimes times, AgeClock age);
  ~State();

  const RelayDial dial;       // for a client that waits
  const RelayDial dialAhead;  // for the spares
  const SpareTimes times;
  const AgeClock age;

  std::mutex mutex;  // guards the fields below
  std::condition_variable_any changed;
  std::unique_ptr<TunnelConnection> spare;
  AgeTime spareSince;  // on `age`: waits go by steady time, but the spare's age counts sleep too
  bool spareEnded = false;    // the relay ended the spare while it waited
  bool dialing = false;       // the spare's thread is dialing a spare
  bool claimed = false;       // a take() waits for that dial
  // The spare's thread waits on the spare's connection for its end, without the lock; a take()
  // or the retirement ends that wait (watchStop) and holds the thread off the spare (handovers)
  // until it has what it came for.
  bool watching = false;
  std::stop_source watchStop;
  int handovers = 0;
  bool retired = false;
  bool noMoreSpares = false;  // the relay closes idle connections before a spare is of use
  int closedInARow = 0;       // spares the relay closed while they waited, since one was of use
  bool dialFailed = false;    // not tried again until the next take()
  bool taken = false;         // any connection taken yet
  Clock::time_point lastActivity;  // the last connection taken or ended

  std::chrono::milliseconds spareAge() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(age() - spareSince);
  }
  // Whether the spare has waited its time, or has outlived a sleep of the machine.
  bool spareStale() const { return spareAge() >= times.maxIdle; }
  // When the spare's time is up, on the clock waits go by.
  Clock::time_point spareDue(Clock::time_point now) const {
    return now + std::max<Clock::duration>(times.maxIdle - spareAge(), Clock::duration::zero());
  }

  bool wanted(Clock::time_point now) const {
    if (retired || noMoreSpares || dialFailed) return false;
    return !taken || now < lastActivity + times.warmAfter;
  }

  // For a take() or the retirement: the spare's thread lets go of the spare and leaves it alone
  // until endHandover().
  void beginHandover(std::unique_lock<std::mutex>& lock) {
    ++handovers;
    if (watching) watchStop.request_stop();
    changed.wait(lock, [&] { return !watching; });
  }
  void endHandover() { --handovers; }

  // The relay ended the waiting spare. Each closed spare costs the relay a TLS session, so a relay
  // that closes them sooner than they are of use gets no more of them.
  void spareClosedByRelay() {
    auto lived = spareAge().count();
    ++closedInARow;
    if (std::chrono::milliseconds(lived) < times.shortestUsefulLife) {
      HV_LOG("the relay closed the spare connection after", lived, "ms: dialing tunnels on demand");
      noMoreSpares = true;
    } else if (closedInARow >= sparesClosedBeforeOnDemand) {
      HV_LOG("the relay closed", closedInARow, "spare connections in a row, the last after", lived,
             "ms: dialing tunnels on demand");
      noMoreSpares = true;
    } else {
      HV_LOG("the relay closed the spare connection after", lived, "ms: dialing another");
    }
  }

  void connectionEnded() {
    {
      std::lock_guard lock(mutex);
      lastActivity = Clock::now();
    }
    changed.notify_all();
  }
};

namespace {

// A relay connection handed out by the spare. Its first write is the tunnel's handshake: when a
// spare fails it, the handshake goes out on a fresh dial instead.
class TunnelConnection : public relay::Connection {
 public:
  TunnelConnection(std::unique_ptr<relay::Connection> inner, std::shared_ptr<SpareRelay::State> state,
                   bool fromSpare)
      : inner_(std::move(inner)), state_(std::move(state)), fromSpare_(fromSpare) {}

  ~TunnelConnection() override { close(); }

  // The relay connection itself, which the spare's thread watches while it waits unused.
  relay::Connection& inner() { return *inner_; }

  // From now on the connection is a tunnel's: its end counts as the link's activity.
  void inUse() { counted_ = true; }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }

  Result<> writeMore(std::span<const std::uint8_t> data) override {
    if (firstWritten_) return inner_->writeMore(data);
    held_.insert(held_.end(), data.begin(), data.end());
    return {};
  }

  Result<> write(std::span<const std::uint8_t> data) override {
    if (firstWritten_) return inner_->write(data);
    firstWritten_ = true;
    held_.insert(held_.end(), data.begin(), data.end());
    std::vector<std::uint8_t> first = std::move(held_);
    held_ = {};
    auto sent = inner_->write(first);
    if (sent || !fromSpare_) return sent;
    HV_LOG("the spare relay connection failed its first write (" + sent.error().message + "): dialing afresh");
    if (auto replaced = replace(); !replaced) return replaced;
    return inner_->write(first);
  }

  void setReadDeadline(platform::Clock::time_point deadline) override {
    readDeadline_ = deadline;
    inner_->setReadDeadline(deadline);
  }
  void setWriteDeadline(platform::Clock::time_point deadline) override {
    deadline_ = deadline;
    inner_->setWriteDeadline(deadline);
  }
  void clearDeadlines() override {
    readDeadline_.reset();
    deadline_.reset();
    inner_->clearDeadlines();
  }

  void close() override {
    if (closed_.exchange(true)) return;
    inner_->close();
    if (counted_) state_->connectionEnded();
  }

 private:
  // The spare failed before anything reached the relay on it: the tunnel goes on a fresh one.
  Result<> replace() {
    inner_->close();
    fromSpare_ = false;
    auto fresh = state_->dial();
    if (!fresh) return std::unexpected(fresh.error());
    auto failed = std::move(inner_);
    inner_ = std::move(*fresh);
    if (deadline_) inner_->setWriteDeadline(*deadline_);
    if (readDeadline_) inner_->setReadDeadline(*readDeadline_);
    return {};
  }

  std::unique_ptr<relay::Connection> inner_;
  std::shared_ptr<SpareRelay::State> state_;
  bool fromSpare_;
  bool counted_ = false;
  bool firstWritten_ = false;
  std::vector<std::uint8_t> held_;  // what writeMore() gave before the first write
  std::optional<platform::Clock::time_point> deadline_;
  std::optional<platform::Clock::time_point> readDeadline_;
  std::atomic<bool> closed_{false};
};

std::unique_ptr<TunnelConnection> takeOut(std::unique_ptr<TunnelConnection>& spare) { return std::move(spare); }

// Waits on the spare's connection until the relay ends it, until `until`, or until a take() or the
// retirement needs the spare. No thread of its own and no read: the connection keeps no buffers
// and no thread's stack while it waits, and what the relay sends stays for the tunnel's first read.
void watchSpare(std::unique_lock<std::mutex>& lock, std::stop_token stop, SpareRelay::State& state,
                Clock::time_point until) {
  state.watchStop = std::stop_source();
  auto watchEnds = state.watchStop.get_token();
  std::stop_callback stopping(stop, [&state] { state.watchStop.request_stop(); });
  relay::Connection& conn = state.spare->inner();
  state.watching = true;
  lock.unlock();
  bool ended = conn.waitForEnd(until, watchEnds);
  lock.lock();
  state.watching = false;
  if (ended) state.spareEnded = true;
  state.changed.notify_all();
}

// Runs on the spare's own thread: dials a spare while one is wanted, watches it while it waits,
// and closes one that has waited too long, is no longer wanted, or that the relay closed.
void keepSpare(std::stop_token stop, const std::shared_ptr<SpareRelay::State>& state) {
  std::unique_lock lock(state->mutex);
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    if (state->spare && state->handovers == 0) {
      std::unique_ptr<TunnelConnection> dropped;
      if (std::exchange(state->spareEnded, false)) {
        state->spareClosedByRelay();
        dropped = takeOut(state->spare);
      } else if (state->spareStale()) {
        // The relay kept it for its whole time: it keeps spares long enough to be of use.
        state->closedInARow = 0;
        dropped = takeOut(state->spare);
      } else if (!state->wanted(now)) {
        dropped = takeOut(state->spare);
      }
      if (dropped) {
        lock.unlock();
        dropped.reset();  // closes it, with the closing alert
        lock.lock();
        continue;
      }
    }
    // A taker that claimed the announced first dial waits for it, wanted or not.
    if (!state->spare && (state->wanted(now) || state->claimed)) {
      state->dialing = true;
      lock.unlock();
      auto dialed = state->dialAhead();
      lock.lock();
      state->dialing = false;
      if (!dialed) {
        HV_LOG("failed to dial a spare relay connection:", dialed.error());
        state->dialFailed = true;
      } else if (stop.stop_requested() || (!state->wanted(Clock::now()) && !state->claimed)) {
        lock.unlock();
        (*dialed)->close();
        dialed->reset();
        lock.lock();
      } else {
        state->spare = std::make_unique<TunnelConnection>(std::move(*dialed), state, true);
        state->spareSince = state->age();
        state->spareEnded = false;
      }
      state->changed.notify_all();
      continue;
    }
    if (std::exchange(state->dialing, false)) {
      // The first dial, announced by the constructor, is not wanted after all.
      state->changed.notify_all();
    }
    auto wakeAt = now + std::chrono::hours(1);
    if (state->spare) wakeAt = state->spareDue(now);
    if (state->taken && state->wanted(now)) wakeAt = std::min(wakeAt, state->lastActivity + state->times.warmAfter);
    if (state->spare && state->handovers == 0) {
      watchSpare(lock, stop, *state, wakeAt);
      continue;
    }
    // Woken by a take, a connection's end, the retirement, or the stop.
    auto before = std::make_tuple(state->spare.get(), state->lastActivity, state->retired, state->dialFailed,
                                  state->handovers);
    state->changed.wait_until(lock, stop, wakeAt, [&] {
      return before != std::make_tuple(state->spare.get(), state->lastActivity, state->retired, state->dialFailed,
                                       state->handovers);
    });
  }
  auto last = takeOut(state->spare);
  state->dialing = false;
  lock.unlock();
  state->changed.notify_all();
}

}  // namespace

SpareRelay::State::State(RelayDial dial, RelayDial dialAhead, SpareTimes times, AgeClock age)
    : dial(std::move(dial)), dialAhead(std::move(dialAhead)), times(times), age(std::move(age)) {}

SpareRelay::State::~State() = default;

SpareRelay::SpareRelay(RelayDial dial, RelayDial dialAhead, SpareTimes times, AgeClock age)
    : state_(std::make_shared<State>(std::move(dial), std::move(dialAhead), times, std::move(age))) {
  // The first dial counts as begun from here, so that a take() that comes before the dialer's
  // thread runs waits for it instead of dialing a connection of its own beside it.
  state_->dialing = true;
  dialer_ = std::jthread([state = state_](std::stop_token stop) { keepSpare(stop, state); });
}

SpareRelay::~SpareRelay() {
  retire();
  dialer_.request_stop();
  if (dialer_.joinable()) dialer_.join();
}

void SpareRelay::retire() {
  std::unique_ptr<TunnelConnection> dropped;
  {
    std::unique_lock lock(state_->mutex);
    state_->retired = true;
    state_->beginHandover(lock);
    dropped = takeOut(state_->spare);
    state_->endHandover();
  }
  state_->changed.notify_all();
}

Result<std::unique_ptr<relay::Connection>> SpareRelay::take() {
  std::unique_ptr<TunnelConnection> got;
  std::unique_ptr<TunnelConnection> dead;
  {
    std::unique_lock lock(state_->mutex);
    state_->taken = true;
    state_->dialFailed = false;
    state_->lastActivity = Clock::now();
    state_->beginHandover(lock);
    // The spare being dialed is nearer done than a dial started now; one taker waits for it.
    if (!state_->spare && state_->dialing && !state_->claimed) {
      state_->claimed = true;
      state_->changed.wait(lock, [&] { return !state_->dialing; });
      state_->claimed = false;
    }
    if (state_->spare && std::exchange(state_->spareEnded, false)) {
      state_->spareClosedByRelay();
      dead = takeOut(state_->spare);
    } else if (state_->spare && state_->spareStale()) {
      // Its thread has not come round to it: the machine slept, say, and the relay or a NAT on the
      // way has long forgotten it.
      HV_LOG("the spare relay connection is", state_->spareAge().count() / 1000, "s old: dialing afresh");
      dead = takeOut(state_->spare);
    } else if (state_->spare) {
      state_->closedInARow = 0;
      got = takeOut(state_->spare);
    }
    state_->endHandover();
  }
  state_->changed.notify_all();
  dead.reset();
  if (!got) {
    auto dialed = state_->dial();
    if (!dialed) {
      state_->connectionEnded();
      return std::unexpected(dialed.error());
    }
    got = std::make_unique<TunnelConnection>(std::move(*dialed), state_, false);
  }
  got->inUse();
  return got;
}

RelayDial SpareRelay::dialFrom(std::shared_ptr<SpareRelay> spare) {
  return [spare = std::move(spare)] { return spare->take(); };
}

}  // namespace hv::tunnel
