// The log file over a real temporary folder: the rotation rule, whole lines, one older file, and
// writers racing through rotations. Built natively and into the Windows test program, so both
// systems' file operations run under the same cases.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log_file.hpp"

namespace hv {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    root_ = fs::temp_directory_path() /
            ("hv-log-file-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
             "-" + std::to_string(serial++));
    fs::create_directories(root_);
    folder_ = (root_ / "hv-handler").string();  // made by the first line
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  std::string folder_;
};

TEST(LogFileRotation, TheRule) {
  struct Case {
    std::uint64_t size, line;
    bool rotate;
  } cases[] = {
      {0, 10, false},        // an empty or missing file takes the line
      {0, 2000, false},      // even one longer than the limit
      {990, 10, false},      // exactly full
      {990, 11, true},       // one byte past
      {1000, 1, true},       // already full
      {1500, 1, true},       // past the limit (grown while a reader held it)
  };
  for (const Case& c : cases) {
    EXPECT_EQ(log::mustRotate(c.size, c.line, 1000), c.rotate) << c.size << " + " << c.line;
  }
}

TEST_F(LogFileTest, AppendsWholeLinesInAFolderItMakes) {
  log::LogFile file(folder_, 1000);
  ASSERT_TRUE(file.write("first line\n"));
  ASSERT_TRUE(file.write("second line\n"));
  EXPECT_EQ(readAll(file.path()), "first line\nsecond line\n");
  EXPECT_FALSE(fs::exists(file.olderPath()));
  // Another writer (another process) appends to the same file, never over it.
  log::LogFile other(folder_, 1000);
  ASSERT_TRUE(other.write("third line\n"));
  EXPECT_EQ(readAll(file.path()), "first line\nsecond line\nthird line\n");
}

TEST_F(LogFileTest, KeepsWithinTheLimitWithOneOlderFile) {
  log::LogFile file(folder_, 100);
  // Lines of 30 bytes: three fit in 100.
  for (char c : std::string("abc")) ASSERT_TRUE(file.write(std::string(29, c) + '\n'));
  EXPECT_EQ(fs::file_size(file.path()), 90u);
  ASSERT_TRUE(file.write(std::string(29, 'd') + '\n'));
  // The full file moved aside whole; the new line starts the current one.
  EXPECT_EQ(readAll(file.olderPath()), std::string(29, 'a') + '\n' + std::string(29, 'b') + '\n' +
                                           std::string(29, 'c') + '\n');
  EXPECT_EQ(readAll(file.path()), std::string(29, 'd') + '\n');
  for (char c : std::string("efgh")) ASSERT_TRUE(file.write(std::string(29, c) + '\n'));
  // Only one older file: the second rotation replaced the first's.
  EXPECT_EQ(readAll(file.olderPath()), std::string(29, 'd') + '\n' + std::string(29, 'e') + '\n' +
                                           std::string(29, 'f') + '\n');
  EXPECT_EQ(readAll(file.path()), std::string(29, 'g') + '\n' + std::string(29, 'h') + '\n');
  fs::directory_iterator entries(folder_), end;
  std::set<std::string> names;
  for (; entries != end; ++entries) names.insert(entries->path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"hv-handler.log", "hv-handler.old.log", "hv-handler.lock"}));
}

TEST_F(LogFileTest, WritersRacingThroughARotationLoseNoLine) {
  // Each writer has its own handles, as separate processes do. The lines add up to more than the
  // limit and less than twice it: exactly one rotation, so every line is in one of the two files.
  constexpr int kWriters = 4, kLines = 150;
  constexpr std::uint64_t kLimit = 32 * 1024;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      log::LogFile file(folder_, kLimit);
      for (int i = 0; i < kLines; ++i) {
        std::string line = "writer " + std::to_string(w) + " line " + std::to_string(i) + " ";
        line.resize(70, 'x');
        EXPECT_TRUE(file.write(line + '\n'));
      }
    });
  }
  for (auto& t : writers) t.join();
  log::LogFile file(folder_, kLimit);
  EXPECT_LE(fs::file_size(file.path()), kLimit);
  EXPECT_LE(fs::file_size(file.olderPath()), kLimit);
  std::set<std::string> seen;
  for (const std::string& path : {file.olderPath(), file.path()}) {
    for (const std::string& line : linesOf(readAll(path))) {
      ASSERT_EQ(line.size(), 70u) << "torn line: " << line;
      EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(seen.size(), std::size_t{kWriters * kLines});
}

}  // namespace
}  // namespace hv
