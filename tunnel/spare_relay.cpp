#include "tunnel/spare_relay.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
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

long long millisecondsSince(Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count();
}

class TunnelConnection;
}  // namespace

struct SpareRelay::State {
  // Defined below TunnelConnection, which they destroy.
  State(RelayDial dial, SpareTimes times);
  ~State();

  const RelayDial dial;
  const SpareTimes times;

  std::mutex mutex;  // guards the fields below
  std::condition_variable_any changed;
  std::unique_ptr<TunnelConnection> spare;
  Clock::time_point spareSince;
  bool dialing = false;       // the dialer thread is dialing a spare
  bool claimed = false;       // a take() waits for that dial
  bool retired = false;
  bool noMoreSpares = false;  // the relay closes idle connections at once
  bool dialFailed = false;    // not tried again until the next take()
  bool taken = false;         // any connection taken yet
  Clock::time_point lastActivity;  // the last connection taken or ended

  bool wanted(Clock::time_point now) const {
    if (retired || noMoreSpares || dialFailed) return false;
    return !taken || now < lastActivity + times.warmAfter;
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

// A relay connection handed out by the spare. While it waits as the spare, a thread of its own
// reads it, so that a relay closing it is noticed at once; the bytes of that read, once the
// connection is in use, are the first its user reads. Its first write is the tunnel's handshake:
// when a spare fails it, the handshake goes out on a fresh dial instead.
class TunnelConnection : public relay::Connection {
 public:
  TunnelConnection(std::unique_ptr<relay::Connection> inner, std::shared_ptr<SpareRelay::State> state,
                   bool watched)
      : inner_(std::move(inner)), state_(std::move(state)), fromSpare_(watched) {
    if (watched) {
      firstRead_ = std::make_shared<FirstRead>();
      watcher_ = std::jthread([conn = inner_.get(), first = firstRead_, state = state_] {
        auto got = conn->read(first->buffer);
        {
          std::lock_guard lock(first->mutex);
          first->result = got;
          first->done = true;
        }
        first->changed.notify_all();
        // Taken under the lock so that the spare's thread cannot miss the news between its look
        // and its wait.
        { std::lock_guard lock(state->mutex); }
        state->changed.notify_all();
      });
    }
  }

  ~TunnelConnection() override {
    close();
    if (watcher_.joinable()) watcher_.join();
  }

  // The relay ended or broke the connection while it waited as the spare.
  bool endedIdle() const {
    if (!firstRead_) return false;
    std::lock_guard lock(firstRead_->mutex);
    return firstRead_->done && !firstRead_->result;
  }

  // From now on the connection is a tunnel's: its end counts as the link's activity.
  void inUse() { counted_ = true; }

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (!firstRead_) return inner_->read(buffer);
    std::unique_lock lock(firstRead_->mutex);
    auto done = [&] { return firstRead_->done; };
    if (!readDeadline_) {
      firstRead_->changed.wait(lock, done);
    } else if (!firstRead_->changed.wait_until(lock, *readDeadline_, done)) {
      return std::unexpected(timeoutError());
    }
    if (!firstRead_->result) {
      auto failed = firstRead_->result;
      lock.unlock();
      firstReadTaken();
      return failed;
    }
    std::size_t left = *firstRead_->result - firstRead_->offset;
    std::size_t n = std::min(left, buffer.size());
    std::memcpy(buffer.data(), firstRead_->buffer.data() + firstRead_->offset, n);
    firstRead_->offset += n;
    if (firstRead_->offset == *firstRead_->result) {
      lock.unlock();
      firstReadTaken();
    }
    return n;
  }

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
    if (fromSpare_ && endedIdle()) {
      HV_LOG("the relay closed the spare connection before its first use: dialing afresh");
      if (auto replaced = replace(); !replaced) return replaced;
      return inner_->write(first);
    }
    auto sent = inner_->write(first);
    if (sent || !fromSpare_) return sent;
    HV_LOG("the spare relay connection failed its first write (" + sent.error().message + "): dialing afresh");
    if (auto replaced = replace(); !replaced) return replaced;
    return inner_->write(first);
  }

  void setReadDeadline(platform::Clock::time_point deadline) override {
    readDeadline_ = deadline;
    // While the watcher still reads the spare, the deadline bounds the wait for its bytes instead:
    // on the inner stream it would end the watch as if the relay had closed the spare.
    if (!firstRead_) inner_->setReadDeadline(deadline);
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
  // What the watcher's read got, for the first read of the connection's user.
  struct FirstRead {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    Result<std::size_t> result = 0;
    std::size_t offset = 0;
    // One read's worth: what does not fit stays in the stream for the reads that follow.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(4096);
  };

  // The watcher's read is handed over whole: from here the user reads the inner stream itself.
  void firstReadTaken() {
    firstRead_.reset();
    if (readDeadline_) inner_->setReadDeadline(*readDeadline_);
  }

  // The spare failed before anything reached the relay on it: the tunnel goes on a fresh one.
  Result<> replace() {
    inner_->close();
    if (watcher_.joinable()) watcher_.join();
    firstRead_.reset();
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
  std::shared_ptr<FirstRead> firstRead_;  // until the watcher's bytes are all read
  std::jthread watcher_;
};

std::unique_ptr<TunnelConnection> takeOut(std::unique_ptr<TunnelConnection>& spare) { return std::move(spare); }

// Runs on the spare's own thread: dials a spare while one is wanted, and closes one that has
// waited too long, is no longer wanted, or that the relay closed.
void keepSpare(std::stop_token stop, const std::shared_ptr<SpareRelay::State>& state) {
  std::unique_lock lock(state->mutex);
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    if (state->spare) {
      std::unique_ptr<TunnelConnection> dropped;
      if (state->spare->endedIdle()) {
        auto lived = millisecondsSince(state->spareSince);
        if (std::chrono::milliseconds(lived) < state->times.shortestUsefulLife) {
          HV_LOG("the relay closed the spare connection after", lived, "ms: dialing tunnels on demand");
          state->noMoreSpares = true;
        } else {
          HV_LOG("the relay closed the spare connection after", lived, "ms: dialing another");
        }
        dropped = takeOut(state->spare);
      } else if (now >= state->spareSince + state->times.maxIdle || !state->wanted(now)) {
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
      auto dialed = state->dial();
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
        state->spareSince = Clock::now();
      }
      state->changed.notify_all();
      continue;
    }
    if (std::exchange(state->dialing, false)) {
      // The first dial, announced by the constructor, is not wanted after all.
      state->changed.notify_all();
    }
    auto wakeAt = now + std::chrono::hours(1);
    if (state->spare) wakeAt = state->spareSince + state->times.maxIdle;
    if (state->taken && state->wanted(now)) wakeAt = std::min(wakeAt, state->lastActivity + state->times.warmAfter);
    // Woken by a take, a connection's end, the spare's watcher, or the stop.
    auto before = std::make_tuple(state->spare.get(), state->lastActivity, state->retired, state->dialFailed,
                                  state->spare && state->spare->endedIdle());
    state->changed.wait_until(lock, stop, wakeAt, [&] {
      return before != std::make_tuple(state->spare.get(), state->lastActivity, state->retired, state->dialFailed,
                                       state->spare && state->spare->endedIdle());
    });
  }
  auto last = takeOut(state->spare);
  state->dialing = false;
  lock.unlock();
  state->changed.notify_all();
}

}  // namespace

SpareRelay::State::State(RelayDial dial, SpareTimes times) : dial(std::move(dial)), times(times) {}

SpareRelay::State::~State() = default;

SpareRelay::SpareRelay(RelayDial dial, SpareTimes times)
    : state_(std::make_shared<State>(std::move(dial), times)) {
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
    std::lock_guard lock(state_->mutex);
    state_->retired = true;
    dropped = takeOut(state_->spare);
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
    // The spare being dialed is nearer done than a dial started now; one taker waits for it.
    if (!state_->spare && state_->dialing && !state_->claimed) {
      state_->claimed = true;
      state_->changed.wait(lock, [&] { return !state_->dialing; });
      state_->claimed = false;
    }
    if (state_->spare && state_->spare->endedIdle()) {
      HV_LOG("the relay closed the spare connection while it waited: dialing afresh");
      dead = takeOut(state_->spare);
    } else {
      got = takeOut(state_->spare);
    }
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
