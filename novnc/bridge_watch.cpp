/*
 * Tracks in-flight WebSocket requests and pumping bridges under one mutex, next to a deadline.
 * Each request reports requestStarted, then either requestFailed, or pumpingStarted followed later
 * by pumpingEnded. Each report that can end the link wakes wait(), which then checks again whether
 * both counts are zero and the deadline has passed.
 */
#include "novnc/bridge_watch.hpp"

#include <algorithm>

namespace hv::novnc {

BridgeWatch::BridgeWatch(Clock::time_point start, Waits waits) : waits_(waits), deadline_(start + waits.firstBridge) {}

void BridgeWatch::requestStarted() {
  std::lock_guard lock(mutex_);
  ++requests_;
}

void BridgeWatch::requestFailed(Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    --requests_;
    // std::max keeps a later deadline already set: with waits of 5 and 3 minutes, a failure one
    // minute after start gives 4 minutes, and the 5-minute first-bridge deadline stays.
    deadline_ = std::max(deadline_, now + waits_.afterFailure);
  }
  changed_.notify_all();
}

void BridgeWatch::pumpingStarted() {
  std::lock_guard lock(mutex_);
  --requests_;
  ++pumping_;
  everPumped_ = true;
}

void BridgeWatch::pumpingEnded(Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    --pumping_;
    // A bridge worked since any earlier wait began: only a reload's is left to wait for.
    deadline_ = now + waits_.afterLastBridge;
  }
  changed_.notify_all();
}

bool BridgeWatch::expiredLocked(Clock::time_point now) const {
  return pumping_ == 0 && requests_ == 0 && now >= deadline_;
}

bool BridgeWatch::expired(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return expiredLocked(now);
}

BridgeWatch::Ending BridgeWatch::wait() {
  std::unique_lock lock(mutex_);
  // The time is read afresh on each pass, so a deadline moved while asleep, or a spurious wakeup,
  // is simply checked again.
  while (!expiredLocked(Clock::now())) {
    if (pumping_ > 0 || requests_ > 0) {
      // While anything is in flight no deadline can end the wait, so it sleeps until a report
      // notifies.
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, deadline_);
    }
  }
  return everPumped_ ? Ending::lastBridgeEnded : Ending::neverPumped;
}

}  // namespace hv::novnc
