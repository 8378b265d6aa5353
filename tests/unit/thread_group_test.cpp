// The owner of a set of threads: finished ones are joined as new ones start, the rest on join(),
// and a stop request reaches the work that asks for it.

#include "base/thread_group.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>

namespace hv {
namespace {

using namespace std::chrono_literals;

TEST(ThreadGroup, ReapsFinishedThreadsAsNewOnesStart) {
  ThreadGroup group;
  std::promise<void> first;
  ASSERT_TRUE(group.start([&] { first.set_value(); }));
  first.get_future().wait();
  // The first has returned from its work; give its thread the moment to be marked finished.
  for (int i = 0; i < 200 && group.size() > 0; ++i) {
    std::this_thread::sleep_for(5ms);
    group.reap();
  }
  EXPECT_EQ(group.size(), 0u);

  std::latch release(1);
  ASSERT_TRUE(group.start([&] { release.wait(); }));
  group.reap();
  EXPECT_EQ(group.size(), 1u) << "a running thread is never joined by a reap";
  release.count_down();
  group.join();
  EXPECT_EQ(group.size(), 0u);
}

TEST(ThreadGroup, JoinWaitsForThreadsStartedByItsOwnThreads) {
  std::atomic<int> ran{0};
  {
    ThreadGroup group;
    ASSERT_TRUE(group.start([&] {
      std::this_thread::sleep_for(20ms);
      group.start([&] {
        std::this_thread::sleep_for(20ms);
        ++ran;
      });
      ++ran;
    }));
  }  // the destructor joins both
  EXPECT_EQ(ran.load(), 2);
}

TEST(ThreadGroup, StopRequestReachesWorkThatTakesTheToken) {
  ThreadGroup group;
  std::atomic<bool> sawStop{false};
  std::latch started(1);
  ASSERT_TRUE(group.start([&](std::stop_token stop) {
    started.count_down();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    sawStop = true;
  }));
  started.wait();
  group.requestStop();
  group.join();
  EXPECT_TRUE(sawStop);
}

}  // namespace
}  // namespace hv
