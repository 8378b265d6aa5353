#include "novnc/bridge_watch.hpp"

#include <algorithm>

namespace hv::novnc {

BridgeWatch::BridgeWatch(Clock::time_point start, Clock::duration firstWait, Clock::duration afterFailure)
    : afterFailure_(afterFailure), deadline_(start + firstWait) {}

void BridgeWatch::attemptStarted() {
  std::lock_guard lock(mutex_);
  ++attempts_;
}

void BridgeWatch::attemptEnded(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  --attempts_;
  deadline_ = std::max(deadline_, now + afterFailure_);
}

bool BridgeWatch::expired(Clock::time_point now, bool pumping) const {
  std::lock_guard lock(mutex_);
  return !pumping && attempts_ == 0 && now >= deadline_;
}

}  // namespace hv::novnc
