// When a VNC process whose page has no pumping bridge gives up.

#include <gtest/gtest.h>

#include "novnc/bridge_watch.hpp"
#include "tunnel/ws_bridge.hpp"

namespace hv::test {
namespace {

using namespace std::chrono_literals;
using novnc::BridgeWatch;

struct WatchCase {
  std::string name;
  int started;                             // attempts begun
  std::vector<BridgeWatch::Clock::duration> endedAt;  // attempts ended, after the start
  BridgeWatch::Clock::duration now;
  bool pumping;
  bool expired;
};

class Watch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watch, EndsOnlyAPageThatIsGoingNowhere) {
  const auto& c = GetParam();
  auto start = BridgeWatch::Clock::now();
  BridgeWatch watch(start, 5min, 3min);
  for (int i = 0; i < c.started; ++i) watch.attemptStarted();
  for (auto at : c.endedAt) watch.attemptEnded(start + at);
  EXPECT_EQ(watch.expired(start + c.now, c.pumping), c.expired);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Watch,
    ::testing::Values(
        WatchCase{"BeforeFirstWait", 0, {}, 4min, false, false},
        WatchCase{"NoAttemptAtAll", 0, {}, 5min, false, true},
        WatchCase{"Pumping", 1, {}, 60min, true, false},
        WatchCase{"AttemptInProgress", 1, {}, 60min, false, false},
        WatchCase{"OneOfTwoStillInProgress", 2, {1min}, 60min, false, false},
        WatchCase{"EarlyFailureWaitsTheFirstWait", 1, {1min}, 4min + 59s, false, false},
        WatchCase{"EarlyFailureThenFirstWait", 1, {1min}, 5min, false, true},
        WatchCase{"LateFailureExtends", 1, {4min}, 6min, false, false},
        WatchCase{"LateFailureThenItsWait", 1, {4min}, 7min, false, true},
        WatchCase{"LastFailureCounts", 2, {10min, 20min}, 22min, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(BridgePumping, IsNotedForTheWholeProcess) {
  EXPECT_FALSE(tunnel::bridgePumping());
  tunnel::noteBridgePumping();
  tunnel::noteBridgePumping();
  EXPECT_TRUE(tunnel::bridgePumping());
}

}  // namespace
}  // namespace hv::test
