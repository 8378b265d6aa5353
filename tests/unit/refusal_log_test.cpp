// How many lines a flood of refused connections takes: a few a second, then one summary line
// for the rest, due ten seconds after the first refusal it counts, with the span it really covers.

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
      summed += lines.summary->count;
    }
  }
  EXPECT_EQ(own, 12 * RefusalLog::linesPerSecond);
  EXPECT_EQ(summaries, 1u);
  // The refusals after the summary wait for the next one.
  auto late = log.due(start + 30s);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(own + summed + late->count, 12000u);
}

TEST(RefusalLog, ASingleRefusalNowAndThenIsAlwaysLogged) {
  RefusalLog log;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    auto lines = log.refused(start + i * 2s);
    EXPECT_TRUE(lines.own) << i;
    EXPECT_FALSE(lines.summary.has_value()) << i;
    EXPECT_FALSE(lines.summaryDue.has_value()) << i;
  }
  EXPECT_FALSE(log.due(start + 60s).has_value());
  EXPECT_FALSE(log.rest(start + 60s).has_value());
}

// A burst and then nothing: the first refusal left out names the moment its summary falls due,
// which is what the owner's timer waits for; the summary then covers the time since that refusal.
TEST(RefusalLog, ABurstThenSilenceFallsDueTenSecondsAfterItsFirstLeftOut) {
  RefusalLog log;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> dueAt;
  std::size_t own = 0;
  for (int i = 0; i < 100; ++i) {
    auto lines = log.refused(start + std::chrono::milliseconds(i));
    own += lines.own;
    if (lines.summaryDue) {
      EXPECT_FALSE(dueAt.has_value()) << "a second due time within one span, at refusal " << i;
      dueAt = lines.summaryDue;
    }
  }
  // The sixth refusal, 5 ms in, is the first left out.
  ASSERT_TRUE(dueAt.has_value());
  EXPECT_EQ(*dueAt, start + 5ms + RefusalLog::summaryEvery);
  EXPECT_FALSE(log.due(*dueAt - 1ms).has_value());
  auto due = log.due(*dueAt + 20ms);
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->count, 100u - own);
  EXPECT_EQ(due->span, RefusalLog::summaryEvery + 20ms);
  // Taken once: the timer and a refusal at the same moment never both write it.
  EXPECT_FALSE(log.due(*dueAt + 1s).has_value());
  EXPECT_FALSE(log.rest(*dueAt + 1s).has_value());
}

// At the port's end whatever was left out is written at once, over the span it really covers;
// a later burst opens a new span with a due time of its own.
TEST(RefusalLog, TheRestAtTheEndCoversOnlyItsOwnSpan) {
  RefusalLog log;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 8; ++i) log.refused(start + std::chrono::milliseconds(i));
  auto rest = log.rest(start + 3s);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->count, 8u - RefusalLog::linesPerSecond);
  EXPECT_EQ(rest->span, 3s - 5ms);
  EXPECT_FALSE(log.rest(start + 4s).has_value());

  const Clock::time_point later = start + 60s;
  std::optional<Clock::time_point> dueAt;
  for (int i = 0; i < 8; ++i) {
    if (auto due = log.refused(later + std::chrono::milliseconds(i)).summaryDue) dueAt = due;
  }
  ASSERT_TRUE(dueAt.has_value());
  EXPECT_EQ(*dueAt, later + 5ms + RefusalLog::summaryEvery);
}

// A flood that goes on past the due time without the timer having run: the next refusal brings the
// summary out before its own lines, and starts a span of its own.
TEST(RefusalLog, ARefusalPastTheDueTimeBringsTheSummaryFirst) {
  RefusalLog log;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 10; ++i) log.refused(start + std::chrono::milliseconds(i));
  auto lines = log.refused(start + 11s);
  ASSERT_TRUE(lines.summary.has_value());
  EXPECT_EQ(lines.summary->count, 10u - RefusalLog::linesPerSecond);
  EXPECT_EQ(lines.summary->span, 11s - 5ms);
  EXPECT_TRUE(lines.own);
}

}  // namespace
}  // namespace hv::local
