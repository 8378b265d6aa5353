// Command lines as the child's C runtime reads them back, and the search for the program to start.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/windows/command_line.hpp"

namespace hv::platform::windows {
namespace {

// One row of the quoting table: the argument as given and the exact text quoteArgument must return
// for it.
struct QuoteCase {
  std::string argument;
  std::string quoted;
};

// Worked row: "C:\my dir\" is wrapped for its space, so its trailing backslash is doubled to give
// "C:\my dir\\" with the closing quote after it. Left single, the runtime would read
// backslash-quote as a literal quote. Unwrapped "C:\dir\" needs no such doubling.
TEST(QuoteArgument, FollowsTheRuntimeParsingRules) {
  const QuoteCase cases[] = {
      {"", "\"\""},
      {"/C", "/C"},
      {"https://127.0.0.1:3390", "https://127.0.0.1:3390"},
      {"/v:127.0.0.1:3390", "/v:127.0.0.1:3390"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},               // a\"b: the backslash before the quote is doubled
      {"C:\\dir\\", "C:\\dir\\"},              // unwrapped trailing backslash stays single
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // wrapped: the closing quote keeps its meaning
      {"C:\\my dir\\\\", "\"C:\\my dir\\\\\\\\\""},
      {"a\\\\b c", "\"a\\\\b c\""},  // backslashes not before a quote stand as they are
      {"\"", "\\\""},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  // The argument is streamed only on failure, so a failing row can be told apart inside the single
  // loop.
  for (const QuoteCase& c : cases) EXPECT_EQ(quoteArgument(c.argument), c.quoted) << "argument: " << c.argument;
}

// An empty argument must appear as "" so that its place in the list survives the join.
TEST(CommandLine, JoinsTheNameAndArgumentsForTheLaunchers) {
  std::vector<std::string> url{"/C", "start", "", "ssh://127.0.0.1:2222"};
  EXPECT_EQ(commandLine("cmd", url), "cmd /C start \"\" ssh://127.0.0.1:2222");
  std::vector<std::string> rdp{"/v:127.0.0.1:3390"};
  EXPECT_EQ(commandLine("mstsc.exe", rdp), "mstsc.exe /v:127.0.0.1:3390");
  // The program name follows the same quoting rules as the arguments, and with no arguments
  // nothing trails it.
  EXPECT_EQ(commandLine("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
}

// A file system of a few names; names compare without regard to case, as on Windows.
struct FakeFiles {
  std::set<std::string> files;
  // Pairs are stored already folded, and sameFile looks them up in both orders, so the order
  // within a pair does not matter.
  std::set<std::pair<std::string, std::string>> links;  // two names of one file

  // Lowercases byte by byte; the unsigned char cast keeps std::tolower defined for bytes above
  // 127.
  static std::string fold(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  // The lambdas capture this, so the returned context must not outlive this FakeFiles.
  SearchContext context(std::string path, std::string pathExt = "", bool currentDirectory = true) const {
    return SearchContext{
        .path = std::move(path),
        .pathExtensions = std::move(pathExt),
        .searchCurrentDirectory = currentDirectory,
        .isFile = [this](const std::string& name) { return files.contains(fold(name)); },
        .sameFile =
            [this](const std::string& a, const std::string& b) {
              // Two names are one file when they fold equal or a link joins them. This is how
              // ".\local.exe" counts as the same file as "c:\mirror\local.exe".
              return fold(a) == fold(b) || links.contains({fold(a), fold(b)}) || links.contains({fold(b), fold(a)});
            },
    };
  }
};

struct SearchCase {
  const char* what;
  std::string program;
  std::string path;
  std::string pathExt;
  bool currentDirectory;
  // When this is empty, errorPart and the quoted program name must both appear in the error
  // message.
  std::string found;      // empty when the search must fail
  std::string errorPart;  // part of the error text
};

// Every row runs findProgram against the same fake files, each with its own PATH, PATHEXT and
// current-directory setting.
TEST(FindProgram, SearchesPathAndRefusesPlantedPrograms) {
  FakeFiles fs;
  // Names are listed folded because isFile folds its argument first, so mixed-case entries such as
  // "C:\Windows\System32" still match.
  fs.files = {"c:\\windows\\system32\\cmd.exe", "c:\\windows\\system32\\mstsc.exe", "c:\\tools\\run.bat",
              "c:\\tools\\run.cmd", "c:\\tools\\noext",    ".\\cmd.exe",
              "rel\\cmd.exe",       ".\\local.exe",        "c:\\mirror\\local.exe",
              "c:\\other\\evil.exe", ".\\evil.exe",        "rel\\only.exe",
              "c:\\dirs\\tool.exe.com", "\\windows\\system32\\cmd.exe"};
  // Only local.exe is linked, so the current-directory copy is accepted as the PATH one. evil.exe
  // has two unlinked copies, and that row is refused.
  fs.links = {{".\\local.exe", "c:\\mirror\\local.exe"}};
  const std::string sys = "C:\\Windows\\System32";
  // Traced row: "tool.exe" in C:\dirs has no file of that exact name, so the search goes on to
  // PATHEXT and finds "tool.exe.com". With PATHEXT empty, "run" yields run.bat although run.cmd
  // exists, so the default order reaches .BAT first.
  const SearchCase cases[] = {
      {"found in PATH", "cmd", sys, "", false, "C:\\Windows\\System32\\cmd.exe", ""},
      {"name with extension as it stands", "mstsc.exe", sys, "", false, "C:\\Windows\\System32\\mstsc.exe", ""},
      {"PATHEXT order wins", "run", "C:\\tools", ".CMD;.BAT", false, "C:\\tools\\run.cmd", ""},
      {"PATHEXT items without dot", "run", "C:\\tools", "bat", false, "C:\\tools\\run.bat", ""},
      {"default PATHEXT", "run", "C:\\tools", "", false, "C:\\tools\\run.bat", ""},
      {"extension tried first, then PATHEXT", "tool.exe", "C:\\dirs", "", false, "C:\\dirs\\tool.exe.com", ""},
      {"no extension, no PATHEXT hit", "noext", "C:\\tools", "", false, "", "not found"},
      {"empty and quoted entries", "cmd", ";\"C:\\Windows\\System32\";", "", false,
       "C:\\Windows\\System32\\cmd.exe", ""},
      {"missing everywhere", "nothing", sys, "", true, "", "not found"},
      {"current directory refused", "cmd", sys, "", true, "", "current directory"},
      {"current directory skipped", "cmd", sys, "", false, "C:\\Windows\\System32\\cmd.exe", ""},
      {"current directory same file as absolute entry", "local", "C:\\mirror", "", true, "C:\\mirror\\local.exe",
       ""},
      {"current directory differs from absolute entry", "evil", "C:\\other", "", true, "", "current directory"},
      {"relative entry refused", "cmd", "rel;" + sys, "", false, "", "relative search path entry \"rel\""},
      {"relative entry only", "only", "rel", "", false, "", "relative"},
      {"root-relative entry is relative", "cmd", "\\Windows\\System32", "", false, "", "relative"},
      {"directory part is not searched", "C:\\tools\\run", "", "", true, "C:\\tools\\run.bat", ""},
  };
  for (const SearchCase& c : cases) {
    auto found = findProgram(c.program, fs.context(c.path, c.pathExt, c.currentDirectory));
    if (c.found.empty()) {
      // The streamed *found is evaluated only when the assertion fails, that is, only when a value
      // exists to print.
      ASSERT_FALSE(found) << c.what << ": found " << *found;
      EXPECT_NE(found.error().message.find(c.errorPart), std::string::npos) << c.what << ": " << found.error().message;
      EXPECT_NE(found.error().message.find("\"" + c.program + "\""), std::string::npos) << c.what;
    } else {
      // Likewise, error() is read only when this assertion fails, so it is never reached on a
      // successful result.
      ASSERT_TRUE(found) << c.what << ": " << found.error().message;
      EXPECT_EQ(*found, c.found) << c.what;
    }
  }
}

}  // namespace
}  // namespace hv::platform::windows
