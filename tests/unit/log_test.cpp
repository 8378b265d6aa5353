#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "base/log.hpp"

namespace hv {
namespace {

TEST(LogPrefix, DateTimeFileAndLine) {
  std::string p = log::prefix("dial.cpp", 42);
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} dial\.cpp:42: )"))) << p;
}

TEST(LogPrefix, BaseNameDropsDirectories) {
  EXPECT_EQ(log::baseName("/src/hv/relay/dial.cpp"), "dial.cpp");
  EXPECT_EQ(log::baseName("C:\\src\\relay\\dial.cpp"), "dial.cpp");
  EXPECT_EQ(log::baseName("main.cpp"), "main.cpp");
}

TEST(LogLine, ItemsJoinedByBlanksAndOneLineFeed) {
  testing::internal::CaptureStderr();
  HV_LOG("WS request received:", std::string("/websockify"), "from", "127.0.0.1:5000");
  HV_LOG("TLS connect failed:", Error{"unable to connect"});
  HV_LOG("already ends\n");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(\S+ \S+ log_test\.cpp:\d+: WS request received: /websockify from 127\.0\.0\.1:5000
\S+ \S+ log_test\.cpp:\d+: TLS connect failed: unable to connect
\S+ \S+ log_test\.cpp:\d+: already ends
)"))) << out;
}

TEST(ErrorWrap, ContextBeforeCauseKeepsKind) {
  Error e = wrap("failed to open local port", endOfStream());
  EXPECT_EQ(e.message, "failed to open local port: EOF");
  EXPECT_EQ(e.kind, ErrorKind::endOfStream);
}

}  // namespace
}  // namespace hv
