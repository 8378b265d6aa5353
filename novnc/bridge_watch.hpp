#pragma once
// When a VNC link is done. The page's WebSocket requests report their course here: a request that
// is being handled may still be dialling the relay, a bridge that pumps keeps the link alive, and a
// page reload closes one bridge and opens the next within moments. The page server waits here
// until none of that is going on any more and the wait that fits the last event has passed.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hv::novnc {

class BridgeWatch {
 public:
  using Clock = std::chrono::steady_clock;

  struct Waits {
    // For the page's first bridge, from the server's start: the browser may be slow to open it.
    Clock::duration firstBridge;
    // After a request that failed before its bridge pumped: the user may retry from the page.
    Clock::duration afterFailure;
    // After the last pumping bridge ended: a reloaded page opens its new WebSocket within this.
    Clock::duration afterLastBridge;
  };

  // Why the wait ended.
  enum class Ending {
    neverPumped,      // no bridge ever pumped, and none is being made
    lastBridgeEnded,  // bridges pumped, and none has for `afterLastBridge`
  };

  BridgeWatch(Clock::time_point start, Waits waits);

  void requestStarted();
  void requestFailed(Clock::time_point now);
  // The request's bridge pumps: from here on it counts as a bridge, not a request.
  void pumpingStarted();
  void pumpingEnded(Clock::time_point now);

  // True when the link is done at `now`.
  bool expired(Clock::time_point now) const;

  // Blocks until the link is done.
  Ending wait();

 private:
  bool expiredLocked(Clock::time_point now) const;

  const Waits waits_;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  Clock::time_point deadline_;
  int requests_ = 0;  // being handled, not yet pumping
  int pumping_ = 0;
  bool everPumped_ = false;
};

}  // namespace hv::novnc
