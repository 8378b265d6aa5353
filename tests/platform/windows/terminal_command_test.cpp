// The command a Windows terminal runs for a terminal client: the script PowerShell is given, and
// how it is handed over.

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/terminal_command.hpp"
#include "platform/windows/text.hpp"

namespace hv::platform::windows {
namespace {

// Returns an AssertionResult so a miss prints the whole script beside the part it lacks.
testing::AssertionResult holds(const std::string& script, const std::string& part) {
  if (script.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "no " << part << " in:\n" << script;
}

// What -EncodedCommand gives PowerShell: Base64 of UTF-16LE, back to UTF-8.
std::string decoded(const std::string& encoded) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int count = 0;
  // Each Base64 digit adds six bits; once eight or more wait, the top eight of them form the next
  // byte, and the first '=' ends the input. For "YQBiAA==" the six digits give 36 bits: four bytes
  // with four bits left over.
  for (char c : encoded) {
    if (c == '=') break;
    // bits only grows; bits shifted out past 32 are never read again, because each byte uses only
    // the lowest count plus eight bits.
    bits = (bits << 6) | static_cast<std::uint32_t>(digits.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  std::u16string units;
  // Bytes are paired little-endian into UTF-16 units; an odd last byte is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units += static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) | static_cast<std::uint8_t>(bytes[i + 1]) << 8);
  }
  return toUtf8(units);
}

TEST(TerminalCommand, TheScriptReachesPowerShellWhole) {
  // Lengths 0, 1 and 2 modulo 3 in bytes, and a character outside the BMP.
  for (std::string script : {"", "a", "ab", "abc", "Write-Host 'é 😀'\n$x = \"a b\""}) {
    auto args = powershellArguments(script);
    // Of the six arguments only the fifth and sixth are checked here: the flag and the Base64 text
    // after it.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[4], "-EncodedCommand");
    EXPECT_EQ(args[5].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(decoded(args[5]), script);
  }
  // "ab" is four UTF-16LE bytes, 'a', 0, 'b', 0; four bytes are one full group of three plus one
  // byte, which pads to eight characters ending in "==".
  EXPECT_EQ(powershellArguments("ab")[5], "YQBiAA==");
}

TEST(TerminalCommand, EachClientGetsThePortAndTheNameAsArgumentsOfItsOwn) {
  struct {
    std::string protocol;
    std::string run;
    bool asks;
  } cases[] = {
      {"ssh", "& $client -l $name -p $port 127.0.0.1\n", true},
      {"sftp", "& $client -P $port -o \"User=$name\" 127.0.0.1\n", true},
      {"telnet", "& $client 127.0.0.1 $port\n", false},
  };
  for (const auto& c : cases) {
    // The client path and port are the same for every protocol; only the command line and the
    // user-name prompt differ.
    std::string script = terminalClientScript(c.protocol, "C:\\Windows\\System32\\OpenSSH\\ssh.exe", 2222);
    EXPECT_TRUE(holds(script, "$client = 'C:\\Windows\\System32\\OpenSSH\\ssh.exe'\n$port = 2222\n"));
    EXPECT_TRUE(holds(script, c.run)) << c.protocol;
    // ssh and sftp prompt for a user name and check it for a leading dash; telnet gets no prompt
    // at all.
    if (c.asks) {
      EXPECT_TRUE(holds(script, "Read-Host \"User name [$me]\"")) << c.protocol;
      EXPECT_TRUE(holds(script, "$name.StartsWith('-')")) << c.protocol;
    } else {
      EXPECT_FALSE(holds(script, "User name")) << c.protocol;
    }
  }
}

TEST(TerminalCommand, TheClientsFolderIsALiteralThatExpandsNothing) {
  // The path holds a single quote and a $(...) expression, both of which PowerShell would
  // otherwise treat specially.
  std::string script = terminalClientScript("ssh", "C:\\Users\\o'hara $(x)\\ssh.exe", 22);
  // Inside a PowerShell single-quoted string a quote is written as two quotes and $(...) stays
  // literal text, so the path reaches the client unchanged.
  EXPECT_TRUE(holds(script, "$client = 'C:\\Users\\o''hara $(x)\\ssh.exe'\n"));
}

}  // namespace
}  // namespace hv::platform::windows
