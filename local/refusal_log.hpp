#pragma once
// How many lines refused connections of other users may take: another user's flood must not fill
// the log, and the user must still learn that it happened, and over what span of time.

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

  // The refusals left out since the first of them, which came `span` before the summary.
  struct Summary {
    std::size_t count = 0;
    Clock::duration span{};
  };

  struct Lines {
    std::optional<Summary> summary;  // a summary line of the refusals left out so far is due
    bool own = false;                // the refusal gets its own line
    // This refusal is the first left out since the last summary: the next summary falls due then,
    // whether or not anything else happens.
    std::optional<Clock::time_point> summaryDue;
  };

  // Called for every refusal at `now`.
  Lines refused(Clock::time_point now);
  // The summary that has fallen due by `now`, if any: for the timer set at a Lines::summaryDue.
  std::optional<Summary> due(Clock::time_point now);
  // Whatever has been left out, due or not: for the port's end, after which no summary would come.
  std::optional<Summary> rest(Clock::time_point now);

 private:
  std::optional<Summary> takeSummary(Clock::time_point now);

  std::mutex mutex_;  // guards the fields below
  Clock::time_point secondStart_;
  std::size_t linesThisSecond_ = 0;
  Clock::time_point firstLeftOut_;
  std::size_t leftOut_ = 0;
};

}  // namespace hv::local
