// The notification lock: one holder at a time, per open handle, across processes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/lock_file.hpp"
#include "platform/windows/win32.hpp"
#include "support.hpp"

namespace hv::platform {
namespace {

TEST(LockFile, ConflictsBetweenTwoHandlesOfOneProcess) {
  test::ScratchDir scratch;
  std::string path = scratch.path() + "\\halvora.notify.lock";
  auto first = tryLockFile(path);
  ASSERT_TRUE(first) << "the file is created when missing";
  EXPECT_FALSE(tryLockFile(path)) << "a second handle must not get the lock";
  first.reset();
  EXPECT_TRUE(tryLockFile(path)) << "closing the holder's handle frees the lock";
}

TEST(LockFile, NeverTruncatesTheFile) {
  test::ScratchDir scratch;
  std::string path = scratch.file("halvora.notify.lock", "kept");
  auto lock = tryLockFile(path);
  ASSERT_TRUE(lock);
  lock.reset();
  std::ifstream in(std::filesystem::path(windows::wide(path)), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "kept");
}

TEST(LockFile, FailsWhenTheFileCannotBeOpened) {
  test::ScratchDir scratch;
  EXPECT_FALSE(tryLockFile(scratch.path() + "\\missing-folder\\halvora.notify.lock"));
}

TEST(LockFile, ConflictsBetweenProcessesAndEndsWithTheHolder) {
  test::ScratchDir scratch;
  std::string path = scratch.path() + "\\halvora.notify.lock";
  {
    auto mine = tryLockFile(path);
    ASSERT_TRUE(mine);
    test::Child other({"--hold-lock", path});
    EXPECT_EQ(other.readLine(), "refused");
  }
  test::Child holder({"--hold-lock", path});
  ASSERT_EQ(holder.readLine(), "held");
  EXPECT_FALSE(tryLockFile(path)) << "the other process holds it";
  holder.closeInput();
  ASSERT_TRUE(holder.waitExit(std::chrono::seconds(10)));
  EXPECT_TRUE(tryLockFile(path)) << "the lock ends with its process";
}

}  // namespace
}  // namespace hv::platform
