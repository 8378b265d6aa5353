// A relay that takes the protocol query and never answers: the program gives up after its bound
// on the answer (30 s), shows the failure, and ends normally. The one slow e2e test of the bound;
// its rules are tested with short bounds in frame_test.

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/handler_run.hpp"
#include "support/relay_standin.hpp"

namespace hv::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

TEST(RelaySilence, QueryWithoutAnAnswerEndsAfterTheBound) {
  // Longer than the program's bound: the answer would come, but too late.
  RelayStandin relay({.tokens = {"abc=ssh"}, .faults = {"primary:answer-delay-ms=60000"}});
  ASSERT_TRUE(relay.start());
  auto started = std::chrono::steady_clock::now();
  HandlerRun run = runHandler({"hv://abc"}, relay.handlerEnvironment(), 50s);
  auto took = std::chrono::steady_clock::now() - started;
  expectNormalEnd(run);
  EXPECT_THAT(run.boxes, ElementsAre(errorBox("Error getting protocol for token",
                                              "timed out waiting for the relay's answer")));
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 40s);
  // The query's connection and the one dialed alongside it for the tunnel, which is closed unused:
  // a query that timed out is not asked again.
  EXPECT_EQ(relay.settledCount("primary accept"), 2u);
  EXPECT_EQ(relay.settledCount("primary tunnel "), 0u);
  EXPECT_EQ(relay.settledCount("fallback"), 0u);
}

}  // namespace
}  // namespace hv::test
