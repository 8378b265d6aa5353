#include "local/refusal_log.hpp"

namespace hv::local {

std::optional<RefusalLog::Summary> RefusalLog::takeSummary(Clock::time_point now) {
  if (leftOut_ == 0) return std::nullopt;
  Summary summary{leftOut_, now - firstLeftOut_};
  leftOut_ = 0;
  return summary;
}

RefusalLog::Lines RefusalLog::refused(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Lines lines;
  // A summary whose timer has not run yet still comes before the lines of a new span.
  if (now - firstLeftOut_ >= summaryEvery) lines.summary = takeSummary(now);
  if (now - secondStart_ >= std::chrono::seconds(1)) {
    secondStart_ = now;
    linesThisSecond_ = 0;
  }
  if (linesThisSecond_ < linesPerSecond) {
    ++linesThisSecond_;
    lines.own = true;
  } else if (leftOut_++ == 0) {
    // The first refusal left out starts the span its summary covers.
    firstLeftOut_ = now;
    lines.summaryDue = now + summaryEvery;
  }
  return lines;
}

std::optional<RefusalLog::Summary> RefusalLog::due(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - firstLeftOut_ < summaryEvery) return std::nullopt;
  return takeSummary(now);
}

std::optional<RefusalLog::Summary> RefusalLog::rest(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return takeSummary(now);
}

}  // namespace hv::local
