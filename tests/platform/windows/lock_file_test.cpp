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

// Whether `path` was locked here (and at once released again).
bool lockedHere(const std::string& path) {
  auto lock = tryLockFile(path);
  return lock && *lock != nullptr;
}

// Whether another holder has the lock on `path`.
bool heldElsewhere(const std::string& path) {
  auto lock = tryLockFile(path);
  return lock && *lock == nullptr;
}

TEST(LockFile, ConflictsBetweenTwoHandlesOfOneProcess) {
  test::ScratchDir scratch;
  std::string path = scratch.path() + "\\halvora.notify.lock";
  auto first = tryLockFile(path);
  ASSERT_TRUE(first && *first) << "the file is created when missing";
  EXPECT_TRUE(heldElsewhere(path)) << "a second handle must not get the lock";
  first->reset();
  EXPECT_TRUE(lockedHere(path)) << "closing the holder's handle frees the lock";
}

TEST(LockFile, NeverTruncatesTheFile) {
  test::ScratchDir scratch;
  std::string path = scratch.file("halvora.notify.lock", "kept");
  ASSERT_TRUE(lockedHere(path));
  std::ifstream in(std::filesystem::path(windows::wide(path)), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "kept");
}

// Failures are told apart from a lock held elsewhere: the caller says why it shows nothing.
TEST(LockFile, FailsWhenTheFileCannotBeUsed) {
  test::ScratchDir scratch;
  auto missing = tryLockFile(scratch.path() + "\\missing-folder\\halvora.notify.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("cannot open"), std::string::npos) << missing.error().message;
  auto folder = tryLockFile(scratch.dir("halvora.notify.lock"));
  EXPECT_FALSE(folder.has_value()) << "a folder in its place";
}

TEST(LockFile, ConflictsBetweenProcessesAndEndsWithTheHolder) {
  test::ScratchDir scratch;
  std::string path = scratch.path() + "\\halvora.notify.lock";
  {
    auto mine = tryLockFile(path);
    ASSERT_TRUE(mine && *mine);
    test::Child other({"--hold-lock", path});
    EXPECT_EQ(other.readLine(), "refused");
  }
  test::Child holder({"--hold-lock", path});
  ASSERT_EQ(holder.readLine(), "held");
  EXPECT_TRUE(heldElsewhere(path)) << "the other process holds it";
  holder.closeInput();
  ASSERT_TRUE(holder.waitExit(std::chrono::seconds(10)));
  EXPECT_TRUE(lockedHere(path)) << "the lock ends with its process";
}

}  // namespace
}  // namespace hv::platform
