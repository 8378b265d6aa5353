// How many lines a flood of refused connections takes: a few a second, then one summary line
// for the rest once ten seconds have passed since the first refusal it counts.

#include <gtest/gtest.h>

#include "local/refusal_log.hpp"

namespace hv::local {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalLog::Clock;

TEST(RefusalLog, AFewLinesASecondThenOneSummaryOfTheRest) {
  RefusalLog log;
  const Clock::time_point start = Clock::now();
  std::size_t own = 0, summed = 0, summaries = 0;
  // 1000 refusals a second for 12 seconds.
  for (int ms = 0; ms < 12000; ++ms) {
    auto lines = log.refused(start + std::chrono::milliseconds(ms));
    own += lines.own;
    if (lines.summary) {
      ++summaries;
      summed += *lines.summary;
    }
  }
  EXPECT_EQ(own, 12 * RefusalLog::linesPerSecond);
  EXPECT_EQ(summaries, 1u);
  // The refusals after the summary wait for the next one.
  auto late = log.admitted(start + 30s);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(own + summed + *late, 12000u);
}

TEST(RefusalLog, ASingleRefusalNowAndThenIsAlwaysLogged) {
  RefusalLog log;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    auto lines = log.refused(start + i * 2s);
    EXPECT_TRUE(lines.own) << i;
    EXPECT_FALSE(lines.summary.has_value()) << i;
  }
  EXPECT_FALSE(log.admitted(start + 60s).has_value());
}

TEST(RefusalLog, NoSummaryBeforeTenSeconds) {
  RefusalLog log;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 100; ++i) log.refused(start + std::chrono::milliseconds(i));
  EXPECT_FALSE(log.admitted(start + 9s).has_value());
  auto due = log.admitted(start + 11s);
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due, 100u - RefusalLog::linesPerSecond);
}

}  // namespace
}  // namespace hv::local
