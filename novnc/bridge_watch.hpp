#pragma once
// A VNC page that never gets a working WebSocket bridge must not keep the process alive for good.
// The bridge notes when its pumps run; the page server counts WebSocket attempts and, while no
// bridge pumps, gives up once it has waited long enough.

#include <chrono>
#include <mutex>

namespace hv::novnc {

// When to give up on a page that has no pumping bridge: not before `firstWait` after the server
// started, not while a WebSocket request is still being handled (it may be dialling the relay),
// and not before `afterFailure` has passed since the last attempt ended.
class BridgeWatch {
 public:
  using Clock = std::chrono::steady_clock;

  BridgeWatch(Clock::time_point start, Clock::duration firstWait, Clock::duration afterFailure);

  void attemptStarted();
  void attemptEnded(Clock::time_point now);

  // True when the process should end now, given whether a bridge pumps.
  bool expired(Clock::time_point now, bool pumping) const;

 private:
  const Clock::duration afterFailure_;
  mutable std::mutex mutex_;
  Clock::time_point deadline_;  // guarded by mutex_
  int attempts_ = 0;            // guarded by mutex_
};

}  // namespace hv::novnc
