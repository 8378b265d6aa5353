// The test helpers that run programs: what the end-to-end tests rely on to see a program's output,
// environment and end.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/process.hpp"

namespace hv::test {
namespace {

TEST(Run, CapturesBothStreamsAndTheExitStatus) {
  RunResult r = run("/bin/sh", {"-c", "printf 'out\\n'; printf 'err' >&2; exit 7"});
  EXPECT_EQ(r.status, 7);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err");
}

TEST(Run, AppliesTheEnvironmentChanges) {
  TempDir bin("hv-bin");
  writeScript(bin.path() + "/hv-probe", "#!/bin/sh\necho probe\n");
  setenv("HV_PROCESS_TEST_GONE", "still here", 1);
  Environment env{.set = {{"HV_PROCESS_TEST_SET", "a b"}}, .unset = {"HV_PROCESS_TEST_GONE"},
                  .pathFirst = {bin.path()}, .workingDir = bin.path()};
  RunResult r = run("/bin/sh", {"-c", "echo \"$HV_PROCESS_TEST_SET|${HV_PROCESS_TEST_GONE-unset}|$(pwd)\"; hv-probe"}, env);
  unsetenv("HV_PROCESS_TEST_GONE");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a b|unset|" + bin.path() + "\nprobe\n");
}

TEST(Run, KillsARunPastItsLimitAndFailsTheTest) {
  RunResult r;
  EXPECT_NONFATAL_FAILURE(r = run("/bin/sh", {"-c", "exec sleep 30"}, {}, std::chrono::milliseconds(300)),
                          "did not end within 300 ms");
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.status, 128 + 9);
}

TEST(Run, ChildThatClosedItsStreamsStillHasItsLimit) {
  RunResult r;
  EXPECT_NONFATAL_FAILURE(r = run("/bin/sh", {"-c", "exec >/dev/null 2>&1; exec sleep 30"}, {},
                                  std::chrono::milliseconds(300)),
                          "did not end within 300 ms");
  EXPECT_TRUE(r.timedOut);
  r = run("/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 0.3; exit 3"});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 3);
}

TEST(Run, MissingProgramFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(run("/nonexistent/program", {}), "cannot run /nonexistent/program");
}

TEST(Child, LinesAreReadWhileItRunsAndItStopsOnRequest) {
  Child child;
  ASSERT_TRUE(child.start("/bin/sh", {"-c", "echo one; echo ready; sleep 0.2; echo late; exec sleep 30"}));
  std::size_t at = 0;
  EXPECT_EQ(child.waitForLine([](std::string_view l) { return l == "ready"; }, 5s, 0, &at), "ready");
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(child.waitForLine([](std::string_view l) { return l.starts_with("la"); }, 5s, at), "late");
  EXPECT_FALSE(child.waitForLine([](std::string_view l) { return l == "never"; }, 100ms));
  EXPECT_EQ(child.stop(), 128 + 15);
  EXPECT_EQ(child.lines(), (std::vector<std::string>{"one", "ready", "late"}));
}

TEST(Child, WaitForLineEndsWhenTheOutputEnds) {
  Child child;
  ASSERT_TRUE(child.start("/bin/sh", {"-c", "echo only; exit 3"}));
  EXPECT_FALSE(child.waitForLine([](std::string_view l) { return l == "never"; }, 10s));
  EXPECT_EQ(child.waitExit(5s), 3);
}

}  // namespace
}  // namespace hv::test
