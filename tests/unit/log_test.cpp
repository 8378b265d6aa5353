#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "log/log.hpp"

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

// What one logged message becomes after the prefix.
std::string loggedMessage(std::string_view message) {
  testing::internal::CaptureStderr();
  HV_LOG(message);
  std::string out = testing::internal::GetCapturedStderr();
  auto at = out.find("log_test.cpp:");
  at = at == std::string::npos ? at : out.find(": ", at);
  return at == std::string::npos ? out : out.substr(at + 2);
}

TEST(LogLine, ControlCharactersAreEscaped) {
  struct {
    std::string message, logged;
  } cases[] = {
      {"two\nlines\r\nand\ttab", "two\\nlines\\r\\nand\\ttab\n"},
      {"esc\x1b[31m red\x7f", "esc\\x1b[31m red\\x7f\n"},
      {std::string("nul\0end", 7), "nul\\x00end\n"},
      {"only the last line feed ends the line\n\n", "only the last line feed ends the line\\n\n"},
      // C1 controls as raw bytes: 0x9b is a CSI to terminals that read 8-bit controls.
      {"csi \x9b""31m, nel \x85, \x80 and \x9f", "csi \\x9b31m, nel \\x85, \\x80 and \\x9f\n"},
      // C1 controls encoded in UTF-8.
      {"csi \xC2\x9b""31m, nel \xC2\x85, \xC2\x80", "csi \\u009b31m, nel \\u0085, \\u0080\n"},
      // Continuation bytes in the C1 range inside a valid character, and characters just past C1.
      {"\xE2\x80\x9C\xE2\x80\x9D caf\xC3\xA9 \xC2\xA0\xC2\xBF",
       "\xE2\x80\x9C\xE2\x80\x9D caf\xC3\xA9 \xC2\xA0\xC2\xBF\n"},
      // Bytes of no valid sequence: only those in the C1 range are escaped.
      {"cut \xE2\x80 and \xFF\xC2x", "cut \xE2\\x80 and \xFF\xC2x\n"},
      {"back\\slash", "back\\slash\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggedMessage(c.message), c.logged) << c.message;
}

TEST(ErrorWrap, ContextBeforeCauseKeepsKind) {
  Error e = wrap("failed to open local port", endOfStream());
  EXPECT_EQ(e.message, "failed to open local port: EOF");
  EXPECT_EQ(e.kind, ErrorKind::endOfStream);
}

}  // namespace
}  // namespace hv
