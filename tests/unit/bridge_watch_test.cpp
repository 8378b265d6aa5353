// When a VNC link is done: the page's WebSocket requests and bridges reported over time, the clock
// given by the test.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "novnc/bridge_watch.hpp"

namespace hv::test {
namespace {

using namespace std::chrono_literals;
using novnc::BridgeWatch;
using Duration = BridgeWatch::Clock::duration;

constexpr BridgeWatch::Waits waits{.firstBridge = 5min, .afterFailure = 3min, .afterLastBridge = 5s};

// One thing the page's requests do, at a time after the server's start.
struct Step {
  enum Kind { request, failure, pumping, bridgeEnded } kind;
  Duration at;
};

struct WatchCase {
  std::string name;
  std::vector<Step> steps;
  Duration now;
  bool expired;
};

class Watch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(Watch, EndsOnlyALinkThatIsGoingNowhere) {
  const auto& c = GetParam();
  auto start = BridgeWatch::Clock::now();
  BridgeWatch watch(start, waits);
  for (const Step& step : c.steps) {
    switch (step.kind) {
      case Step::request: watch.requestStarted(); break;
      case Step::failure: watch.requestFailed(start + step.at); break;
      case Step::pumping: watch.pumpingStarted(); break;
      case Step::bridgeEnded: watch.pumpingEnded(start + step.at); break;
    }
  }
  EXPECT_EQ(watch.expired(start + c.now), c.expired);
}

const Step request{Step::request, {}};
const Step pumps{Step::pumping, {}};
Step failsAt(Duration at) { return {Step::failure, at}; }
Step endsAt(Duration at) { return {Step::bridgeEnded, at}; }

INSTANTIATE_TEST_SUITE_P(
    Table, Watch,
    ::testing::Values(
        // A page whose bridge never pumps.
        WatchCase{"BeforeFirstWait", {}, 4min, false},
        WatchCase{"NoRequestAtAll", {}, 5min, true},
        WatchCase{"RequestInProgress", {request}, 60min, false},
        WatchCase{"OneOfTwoStillInProgress", {request, request, failsAt(1min)}, 60min, false},
        WatchCase{"EarlyFailureWaitsTheFirstWait", {request, failsAt(1min)}, 4min + 59s, false},
        WatchCase{"EarlyFailureThenFirstWait", {request, failsAt(1min)}, 5min, true},
        WatchCase{"LateFailureExtends", {request, failsAt(4min)}, 6min, false},
        WatchCase{"LateFailureThenItsWait", {request, failsAt(4min)}, 7min, true},
        WatchCase{"LastFailureCounts", {request, request, failsAt(10min), failsAt(20min)}, 22min, false},
        // A page whose bridges pump: the link lives while one does, and a moment after the last.
        WatchCase{"Pumping", {request, pumps}, 60min, false},
        WatchCase{"JustAfterTheBridgeEnded", {request, pumps, endsAt(1min)}, 1min + 4s, false},
        WatchCase{"MomentAfterTheBridgeEnded", {request, pumps, endsAt(1min)}, 1min + 5s, true},
        WatchCase{"ReloadPumpsAgain", {request, pumps, endsAt(1min), request, pumps}, 30min, false},
        WatchCase{"ReloadStillDialling", {request, pumps, endsAt(1min), request}, 30min, false},
        WatchCase{"ReloadFailedMayRetry", {request, pumps, endsAt(1min), request, failsAt(1min + 1s)},
                  3min, false},
        WatchCase{"ReloadFailedThenItsWait", {request, pumps, endsAt(1min), request, failsAt(1min + 1s)},
                  4min + 1s, true},
        WatchCase{"SecondOfTwoBridgesStillPumps", {request, pumps, request, pumps, endsAt(1min)}, 30min, false},
        WatchCase{"LastOfTwoBridgesEnded", {request, pumps, request, pumps, endsAt(1min), endsAt(2min)},
                  2min + 5s, true},
        WatchCase{"ABridgeEndsTheFirstWaitEarly", {request, pumps, endsAt(10s)}, 15s, true}),
    [](const auto& info) { return info.param.name; });

// The page server blocks in wait(); a reload's bridge within the moment keeps it there.
TEST(WatchWait, ReturnsOnlyOnceNoBridgeHasPumpedForTheMoment) {
  BridgeWatch watch(BridgeWatch::Clock::now(), {.firstBridge = 10s, .afterFailure = 10s, .afterLastBridge = 1s});
  watch.requestStarted();
  watch.pumpingStarted();
  // Stamped before the page's thread starts its clock, so the bound holds however late wait() begins.
  auto started = BridgeWatch::Clock::now();
  std::thread page([&] {
    std::this_thread::sleep_for(100ms);
    watch.pumpingEnded(BridgeWatch::Clock::now());
    // The reload's new WebSocket.
    std::this_thread::sleep_for(150ms);
    watch.requestStarted();
    watch.pumpingStarted();
    std::this_thread::sleep_for(500ms);
    watch.pumpingEnded(BridgeWatch::Clock::now());
  });
  EXPECT_EQ(watch.wait(), BridgeWatch::Ending::lastBridgeEnded);
  auto waited = BridgeWatch::Clock::now() - started;
  page.join();
  EXPECT_GE(waited, 100ms + 150ms + 500ms + 1s);
}

TEST(WatchWait, SaysWhenNoBridgeEverPumped) {
  BridgeWatch watch(BridgeWatch::Clock::now(), {.firstBridge = 50ms, .afterFailure = 50ms, .afterLastBridge = 50ms});
  EXPECT_EQ(watch.wait(), BridgeWatch::Ending::neverPumped);
}

}  // namespace
}  // namespace hv::test
