/*
 * Tracks WebSocket bridge attempts and a deadline that each ended attempt pushes later, so a
 * watcher can tell when no bridge pumps, none is underway and time is up.
 */
#include "tunnel/bridge_watch.hpp"

#include <algorithm>
#include <atomic>

namespace hv::tunnel {

namespace {
std::atomic<bool> pumping{false};
}

void noteBridgePumping() { pumping.store(true); }

bool bridgePumping() { return pumping.load(); }

BridgeWatch::BridgeWatch(Clock::time_point start, Clock::duration firstWait, Clock::duration afterFailure)
    : afterFailure(afterFailure), deadline(start + firstWait) {}

void BridgeWatch::attemptStarted() {
  std::lock_guard lock(mutex);
  ++attempts;
}

void BridgeWatch::attemptEnded(Clock::time_point now) {
  std::lock_guard lock(mutex);
  --attempts;
  // Only ever extends: a failure at 4 min with a 3 min wait moves a 5 min deadline to 7 min.
  deadline = std::max(deadline, now + afterFailure);
}

bool BridgeWatch::expired(Clock::time_point now, bool pumping) const {
  std::lock_guard lock(mutex);
  return !pumping && attempts == 0 && now >= deadline;
}

}  // namespace hv::tunnel
