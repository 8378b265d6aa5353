/*
 * Checks showDialog on Linux through its environment. The fixture saves and later restores PATH,
 * DISPLAY, WAYLAND_DISPLAY and OUT, and starts each test with neither display variable set, which
 * sends the box to stderr as one escaped line. Tests that set a display put shell scripts named
 * zenity or kdialog on a private PATH; each script writes its arguments to $OUT.<name> and then
 * exits or behaves as told. The tests then compare those arguments, check the fallback to stderr,
 * and check that several boxes can be open at once.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/dialog.hpp"

namespace hv {
namespace {

namespace fs = std::filesystem;

// A missing file gives an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The environment variables a box depends on, set per test and restored afterwards.
class MessageBox : public testing::Test {
 protected:
  fs::path root;
  // A nullopt entry records that a variable was unset, so TearDown unsets it rather than setting
  // it to empty.
  std::map<std::string, std::optional<std::string>> saved;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hv-dialog-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why it gets the string's writable buffer.
    root = ::mkdtemp(pattern.data());
    for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "OUT"}) {
      const char* value = std::getenv(name);
      saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("OUT", (root / "out").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root);
  }

  // A stand-in dialog tool on a PATH of its own that writes its arguments, one per line, to $OUT.
  void standIn(const std::string& name, const std::string& extra = "exit 0") {
    fs::create_directories(root / "bin");
    // The script resets its own PATH so that printf, ls and sleep still resolve while the test's
    // PATH holds only bin.
    std::ofstream(root / "bin" / name) << "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' \"$@\" > \"$OUT." << name << "\"\n" << extra << "\n";
    fs::permissions(root / "bin" / name, fs::perms(0755));
    ::setenv("PATH", (root / "bin").c_str(), 1);
  }
  std::string argsOf(const std::string& name) { return readFile(root / ("out." + name)); }

  static std::string boxOnStderr(std::string_view title, std::string_view message, dialogKind kind) {
    testing::internal::CaptureStderr();
    showDialog(title, message, kind);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(MessageBox, HeadlessBoxIsOneLineOnStderr) {
  ::setenv("PATH", "/nonexistent", 1);
  struct {
    std::string title, message;
    dialogKind kind;
    std::string line;
  } cases[] = {
      {"Invalid Invocation", "Usage: hv-handler \"hv://<access-token>\"", dialogKind::error,
       "error: Invalid Invocation: Usage: hv-handler \"hv://<access-token>\"\n"},
      {"T", "M", dialogKind::warning, "warning: T: M\n"},
      {"", "", dialogKind::information, "information: : \n"},
      {"Relay", "two\nlines\r\nand\ttab", dialogKind::information, "information: Relay: two\\nlines\\r\\nand\\ttab\n"},
      {"esc\x1b[31m", std::string("nul\0end", 7), dialogKind::error, "error: esc\\x1b[31m: nul\\x00end\n"},
      {"caf\xC3\xA9", "back\\slash \xFF kept", dialogKind::error, "error: caf\xC3\xA9: back\\slash \xFF kept\n"},
      // C1 controls, raw and encoded in UTF-8; C1-range bytes inside other characters stay.
      {"csi \x9b""2J", "nel \xC2\x85 and \xC2\x9b""2J", dialogKind::warning,
       "warning: csi \\x9b2J: nel \\u0085 and \\u009b2J\n"},
      {"\xE2\x80\x9Cquoted\xE2\x80\x9D", "cut \xE2\x80 here", dialogKind::information,
       "information: \xE2\x80\x9Cquoted\xE2\x80\x9D: cut \xE2\\x80 here\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(boxOnStderr(c.title, c.message, c.kind), c.line);
}

TEST_F(MessageBox, DesktopWithoutDialogToolFallsBackToStderr) {
  ::setenv("DISPLAY", ":97", 1);
  ::setenv("PATH", (root / "empty").c_str(), 1);
  EXPECT_EQ(boxOnStderr("Tunnel Error", "failed", dialogKind::error), "error: Tunnel Error: failed\n");
}

TEST_F(MessageBox, ZenityGetsIconTitleAndLiteralText) {
  ::setenv("DISPLAY", ":97", 1);
  standIn("zenity");
  struct {
    dialogKind kind;
    std::string title, message, args;
  } cases[] = {
      {dialogKind::error, "Tunnel Error", "failed to launch client: x",
       "--error\n--no-markup\n--text=failed to launch client: x\n--title=Tunnel Error\n"},
      {dialogKind::warning, "-T", "<b>bold</b> & \\n", "--warning\n--no-markup\n--text=<b>bold</b> & \\\\n\n--title=-T\n"},
      {dialogKind::information, "", "two\nlines", "--info\n--no-markup\n--text=two\nlines\n"},
      {dialogKind::information, "bad \xFF", std::string("nul\0x", 5), "--info\n--no-markup\n--text=\n--title=bad \xEF\xBF\xBD\n"},
  };
  for (const auto& c : cases) {
    // The old output file is removed so a failed call cannot pass on the previous case's
    // arguments.
    fs::remove(root / "out.zenity");
    testing::internal::CaptureStderr();
    showDialog(c.title, c.message, c.kind);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The box has been dismissed by the time the call returns.
    EXPECT_EQ(argsOf("zenity"), c.args);
  }
}

TEST_F(MessageBox, KdialogWhenZenityCannotShowIt) {
  ::setenv("WAYLAND_DISPLAY", "wayland-9", 1);
  // zenity exits with 255, after which kdialog is expected to run instead.
  standIn("zenity", "exit 255");
  standIn("kdialog");
  testing::internal::CaptureStderr();
  showDialog("Relay", "a<b>&c\nd", dialogKind::warning);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // In kdialog's arguments the text is wrapped in <qt> with markup characters escaped and the
  // newline turned into <br>, and a warning is passed as --sorry.
  EXPECT_EQ(argsOf("kdialog"), "--title=Relay\n--sorry=<qt>a&lt;b&gt;&amp;c<br>d</qt>\n");

  showDialog("", "m", dialogKind::error);
  // Each run's printf overwrites the file, so this sees only the latest call.
  EXPECT_EQ(argsOf("kdialog"), "--error=<qt>m</qt>\n");
  showDialog("t", "m", dialogKind::information);
  EXPECT_EQ(argsOf("kdialog"), "--title=t\n--msgbox=<qt>m</qt>\n");
}

TEST_F(MessageBox, UserClosingTheBoxIsNoFailure) {
  ::setenv("DISPLAY", ":97", 1);
  // An exit status of 1 counts as the user closing the box, with nothing written to stderr.
  standIn("zenity", "exit 1");
  EXPECT_EQ(boxOnStderr("T", "M", dialogKind::error), "");
}

TEST_F(MessageBox, CrashedToolFallsBackToStderr) {
  ::setenv("DISPLAY", ":97", 1);
  // A tool killed by a signal falls back to the stderr line.
  standIn("zenity", "kill -9 $$");
  EXPECT_EQ(boxOnStderr("T", "M", dialogKind::error), "error: T: M\n");
}

TEST_F(MessageBox, SeveralBoxesAreOpenAtOnce) {
  // Each stand-in box stays open until all three are open; boxes shown one after another
  // would each wait in vain and report "alone".
  ::setenv("DISPLAY", ":97", 1);
  // Each script records its pid in out.open and polls up to 200 times at 0.05 s, about 10 s, for
  // three entries.
  standIn("zenity",
          "touch \"$OUT.open/$$\"\n"
          "i=0; while [ $(ls \"$OUT.open\" | wc -l) -lt 3 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
          "if [ $i -lt 200 ]; then echo together >> \"$OUT.result\"; else echo alone >> \"$OUT.result\"; fi");
  fs::create_directories(root / "out.open");
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // The three calls run on separate threads, so all come back "together" only if showDialog does
    // not wait for one box to close before opening the next.
    threads.emplace_back([i] { showDialog("T" + std::to_string(i), "M", dialogKind::information); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(readFile(root / "out.result"), "together\ntogether\ntogether\n");
}

}  // namespace
}  // namespace hv
