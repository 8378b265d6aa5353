#pragma once
// How many lines refused connections of other users may take: another user's flood must not fill
// the log, and the user must still learn that it happened.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace hv::local {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // The refusals of each second that get a line of their own.
  static constexpr std::size_t linesPerSecond = 5;
  // How often the refusals left out are summed up in one line.
  static constexpr std::chrono::seconds summaryEvery{10};

  struct Lines {
    std::optional<std::size_t> summary;  // a summary line of this many refusals left out is due
    bool own = false;                    // the refusal gets its own line
  };

  // Called for every refusal at `now`.
  Lines refused(Clock::time_point now);
  // Called for every connection admitted: a summary that fell due is still written.
  std::optional<std::size_t> admitted(Clock::time_point now);

 private:
  std::optional<std::size_t> dueSummary(Clock::time_point now);

  std::mutex mutex_;  // guards the fields below
  Clock::time_point secondStart_;
  std::size_t linesThisSecond_ = 0;
  Clock::time_point summaryStart_;
  std::size_t leftOut_ = 0;
};

}  // namespace hv::local
