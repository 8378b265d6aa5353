#include "novnc/bridge_watch.hpp"

#include <algorithm>

namespace hv::novnc {

BridgeWatch::BridgeWatch(Clock::time_point start, Clock::duration firstWait, Clock::duration afterFailure)
    : afterFailure(afterFailure), deadline(start + firstWait) {}

void BridgeWatch::attemptStarted() {
  std::lock_guard lock(mutex);
  ++attempts;
}

void BridgeWatch::attemptEnded(Clock::time_point now) {
  std::lock_guard lock(mutex);
  --attempts;
  deadline = std::max(deadline, now + afterFailure);
}

bool BridgeWatch::expired(Clock::time_point now, bool pumping) const {
  std::lock_guard lock(mutex);
  return !pumping && attempts == 0 && now >= deadline;
}

}  // namespace hv::novnc
