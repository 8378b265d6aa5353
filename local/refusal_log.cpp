#include "local/refusal_log.hpp"

namespace hv::local {

std::optional<std::size_t> RefusalLog::dueSummary(Clock::time_point now) {
  if (leftOut_ == 0 || now - summaryStart_ < summaryEvery) return std::nullopt;
  std::size_t count = leftOut_;
  leftOut_ = 0;
  return count;
}

RefusalLog::Lines RefusalLog::refused(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Lines lines;
  lines.summary = dueSummary(now);
  if (now - secondStart_ >= std::chrono::seconds(1)) {
    secondStart_ = now;
    linesThisSecond_ = 0;
  }
  if (linesThisSecond_ < linesPerSecond) {
    ++linesThisSecond_;
    lines.own = true;
  } else {
    // The first refusal left out starts the span its summary covers.
    if (leftOut_++ == 0) summaryStart_ = now;
  }
  return lines;
}

std::optional<std::size_t> RefusalLog::admitted(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return dueSummary(now);
}

}  // namespace hv::local
