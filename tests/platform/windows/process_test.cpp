// Starting programs: the search on the real file system, the child's standard streams and arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/windows/program_search.hpp"
#include "platform/windows/terminal_command.hpp"
#include "platform/windows/win32.hpp"
#include "support.hpp"

namespace hv::platform {
namespace {

using test::CurrentDirOverride;
using test::EnvOverride;
using test::ScratchDir;

// The child is this test program in --report-std-handles mode. The arguments cover an empty one,
// spaces, a tab, quotes, a trailing backslash, backslashes before a quote and UTF-8 é; each must
// arrive byte for byte.
TEST(StartProcess, ChildGetsNullStreamsAndItsArgumentsUnchanged) {
  ScratchDir scratch;
  std::string report = scratch.path() + "\\report.txt";
  std::vector<std::string> args{"--report-std-handles", report, "", "two words", "tab\there", "say \"hi\"",
                                "C:\\my dir\\", "a\\\\\"b", "caf\xC3\xA9"};
  ASSERT_TRUE(startProcess(test::selfPath(), args));
  // waitForFile returns only content that ends in a newline, and writeReport renames a finished
  // file into place, so the text read here is the whole report.
  auto text = test::waitForFile(report, std::chrono::seconds(20));
  ASSERT_TRUE(text) << "the child wrote no report";
  // The null device: a character device, reads end at once, writes vanish whole.
  std::string expected = "in 2 read 0\nout 2 wrote 2\nout 2 wrote 2\n";
  // The expected lines start at index 2 because the mode and the report path are consumed by the
  // child's main and are not reported.
  for (std::size_t i = 2; i < args.size(); ++i) expected += "arg [" + args[i] + "]\n";
  expected += "end\n";
  EXPECT_EQ(*text, expected);
}

TEST(StartProcess, RunsTheCommandInterpreterFoundOnPath) {
  std::vector<std::string> args{"/C", "exit", "0"};
  // A bare name without a folder or an extension, so the call succeeds only if the search finds
  // cmd's file. "/C exit 0" ends at once.
  auto started = startProcess("cmd", args);
  EXPECT_TRUE(started) << started.error().message;
}

TEST(StartProcess, ErrorNamesTheMissingProgram) {
  // The message must quote the name and say "not found".
  auto started = startProcess("hv-no-such-program", {});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("\"hv-no-such-program\""), std::string::npos) << started.error().message;
  EXPECT_NE(started.error().message.find("not found"), std::string::npos) << started.error().message;
}

TEST(StartWatchedProcess, TheEndCarriesTheStatusAndTheLastErrorLine) {
  // In --fail-as mode the child exits with 132 after writing "connecting", the text and a blank
  // line to standard error, each ending in CRLF. lastErrorLine must be the text, so the trailing
  // empty line and the CR are not part of it.
  std::vector<std::string> args{"--fail-as", "132", "ERRCONNECT_AUTHENTICATION_FAILED"};
  auto child = startWatchedProcess(test::selfPath(), args);
  ASSERT_TRUE(child) << child.error().message;
  auto end = (*child)->waitForEnd();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->status, 132);
  EXPECT_EQ(end->signal, 0);
  EXPECT_EQ(end->lastErrorLine, "ERRCONNECT_AUTHENTICATION_FAILED");
}

TEST(StartWatchedProcess, StoppingTheWatchDoesNotWaitForTheChild) {
  // With "sleep" the child only waits 20 s. stopWatching, called from another thread after 200 ms,
  // must make waitForEnd return without an end, and within 10 s, well before the child would end.
  std::vector<std::string> args{"--fail-as", "sleep", "-"};
  auto child = startWatchedProcess(test::selfPath(), args);
  ASSERT_TRUE(child) << child.error().message;
  auto started = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    Sleep(200);
    (*child)->stopWatching();
  });
  EXPECT_FALSE((*child)->waitForEnd());
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(StartWatchedProcess, MstscIsStartedForRdpWhateverTheDesktopHandles) {
  EXPECT_FALSE(desktopOpensRemoteDesktopAddresses());
  EXPECT_EQ(remoteDesktopClient(), "mstsc.exe");
}

// The desktop's handlers of URL schemes, as the registry names them. Written through
// HKEY_CLASSES_ROOT, which Windows keeps for the user and Wine for the prefix.
TEST(DesktopHandlesScheme, OnlyASchemeWithAnOpenCommandHasAHandler) {
  const wchar_t* key = L"hv-test-scheme";
  // Deleting first makes the first check run on a missing key, whatever an earlier run left
  // behind.
  RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
  EXPECT_FALSE(desktopHandlesScheme("hv-test-scheme"));
  HKEY command = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"hv-test-scheme\\shell\\open\\command", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &command, nullptr),
            ERROR_SUCCESS);
  // sizeof line counts the terminating null, which REG_SZ data includes.
  const wchar_t line[] = L"\"C:\\windows\\system32\\cmd.exe\" /c exit \"%1\"";
  RegSetValueExW(command, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(line), sizeof line);
  RegCloseKey(command);
  HKEY scheme = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_WRITE, &scheme), ERROR_SUCCESS);
  // An empty string value: one wchar_t, just the terminator. The second check follows only once
  // both the open command and this value exist.
  RegSetValueExW(scheme, L"URL Protocol", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
  RegCloseKey(scheme);
  EXPECT_TRUE(desktopHandlesScheme("hv-test-scheme"));
  RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
}

// Without the system's OpenSSH (Wine has none), an ssh link says what to install.
TEST(StartTerminalClient, AMissingClientSaysWhatToInstall) {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // The path is built from the length GetSystemDirectoryW returned; the test is skipped when
  // OpenSSH's sftp.exe is really there.
  std::string client = windows::narrow({folder, length}) + "\\OpenSSH\\sftp.exe";
  if (GetFileAttributesW(windows::wide(client).c_str()) != INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << client << " exists";
  auto started = startTerminalClient("sftp", 2222);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            "no sftp program was found: install the OpenSSH Client (Settings, Optional features), or an application "
            "that opens sftp: links");
}

// With the system's OpenSSH (a stand-in here) and Windows Terminal on the search path (this test
// program under that name), an ssh link's client runs in a new tab: PowerShell with the script
// that asks for the user name and runs ssh.exe from the system's folder at the link's port.
TEST(StartTerminalClient, SshRunsFromTheSystemsOpenSshInWindowsTerminal) {
  // Runs only under Wine because it writes an ssh.exe into the system folder.
  if (!test::runningUnderWine()) GTEST_SKIP() << "puts a stand-in ssh.exe into the system folder";
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  std::string system = windows::narrow({folder, length});
  std::string client = system + "\\OpenSSH\\ssh.exe";
  CreateDirectoryW(windows::wide(system + "\\OpenSSH").c_str(), nullptr);
  // This test program is copied in as ssh.exe. It is deleted right after the wait and before the
  // ASSERT on the report, so a missing report still removes it.
  ASSERT_TRUE(CopyFileW(windows::wide(test::selfPath()).c_str(), windows::wide(client).c_str(), FALSE));
  ScratchDir scratch;
  std::string bin = scratch.dir("bin");
  // Named wt.exe, this program's main sees that file name and only records its arguments to the
  // report.
  ASSERT_TRUE(CopyFileW(windows::wide(test::selfPath()).c_str(), windows::wide(bin + "\\wt.exe").c_str(), FALSE));
  std::string report = scratch.path() + "\\terminal.txt";
  // bin comes first on PATH so the search for wt.exe finds this copy. Both overrides restore their
  // variables when the test ends.
  EnvOverride path{"PATH", bin + ";" + environmentVariable("PATH").value_or("")};
  EnvOverride reportTo{"HV_TEST_TERMINAL_REPORT", report};

  auto started = startTerminalClient("ssh", 2222);
  ASSERT_TRUE(started) << started.error().message;
  auto text = test::waitForFile(report, std::chrono::seconds(20));
  DeleteFileW(windows::wide(client).c_str());
  ASSERT_TRUE(text) << "Windows Terminal was not started";
  // Expected: the terminal's arguments, then PowerShell's path and the arguments built by the same
  // helpers the code uses. So the check covers how the command is framed and ordered, not the
  // script itself.
  std::vector<std::string> expected{"new-tab", "--title", "ssh", "--",
                                    system + "\\WindowsPowerShell\\v1.0\\powershell.exe"};
  for (const auto& arg : windows::powershellArguments(windows::terminalClientScript("ssh", client, 2222))) {
    expected.push_back(arg);
  }
  std::string want;
  for (const auto& arg : expected) want += "arg [" + arg + "]\n";
  EXPECT_EQ(*text, want + "end\n");
}

// The search with real folders, relative entries and the current directory.
class ProgramSearch : public testing::Test {
 protected:
  // Members are built in order, so the folders exist before cwd moves into work. They are
  // destroyed in reverse, so the current directory is restored before scratch removes its tree.
  ScratchDir scratch;
  std::string work = scratch.dir("work");
  std::string abs = scratch.dir("abs");
  std::string other = scratch.dir("other");
  CurrentDirOverride cwd{work};
  // nullopt removes the variable, so by default the current directory is searched.
  EnvOverride noDefault{"NoDefaultCurrentDirectoryInExePath", std::nullopt};
  EnvOverride pathExt{"PATHEXT", ".COM;.EXE;.BAT;.CMD"};

  // PATH is set only for this call and restored when it returns.
  Result<std::string> find(const std::string& name, const std::string& path) {
    EnvOverride pathVariable("PATH", path);
    return windows::findProgram(name, windows::systemSearchContext());
  }
};

TEST_F(ProgramSearch, FindsTheProgramInAnAbsoluteEntry) {
  scratch.file("abs\\tool.exe", "x");
  auto found = find("tool", other + ";" + abs);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, abs + "\\tool.exe");
}

TEST_F(ProgramSearch, AHitMustBeAFile) {
  // The first entry holds a folder named tool.exe; it must be passed over for the file in the
  // second entry.
  scratch.dir("other\\tool.exe");
  scratch.file("abs\\tool.exe", "x");
  auto found = find("tool", other + ";" + abs);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, abs + "\\tool.exe");
}

// ".Cmd" comes first in PATHEXT, so TOOL.CMD wins over tool.exe. The expected path spells it in
// lower case, which names the same file on a case-insensitive file system.
TEST_F(ProgramSearch, ExtensionsFollowPathextInOrderWithoutRegardToCase) {
  scratch.file("abs\\tool.exe", "x");
  scratch.file("abs\\TOOL.CMD", "x");
  EnvOverride order("PATHEXT", ".Cmd;.Exe");
  auto found = find("tool", abs);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, abs + "\\tool.cmd");
}

// The current directory is searched and holds tool.exe, so the search must fail with an error
// about the current directory, not fall back to abs.
TEST_F(ProgramSearch, RefusesAProgramPlantedInTheCurrentDirectory) {
  scratch.file("work\\tool.exe", "planted");
  scratch.file("abs\\tool.exe", "real");
  auto found = find("tool", abs);
  ASSERT_FALSE(found) << *found;
  EXPECT_NE(found.error().message.find("current directory"), std::string::npos) << found.error().message;
}

TEST_F(ProgramSearch, SkipsTheCurrentDirectoryWhenTheSystemSaysSo) {
  scratch.file("work\\tool.exe", "planted");
  scratch.file("abs\\tool.exe", "real");
  EnvOverride skip("NoDefaultCurrentDirectoryInExePath", "");  // its existence is what counts
  auto found = find("tool", abs);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, abs + "\\tool.exe");
}

// work is both the current directory and an absolute entry on PATH, so the hit there is accepted.
TEST_F(ProgramSearch, AcceptsTheCurrentDirectoryWhenAnAbsoluteEntryIsTheSameFolder) {
  scratch.file("work\\tool.exe", "x");
  auto found = find("tool", work);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, work + "\\tool.exe");
}

// The current directory itself is skipped here, so the hit can come only through "bin", which
// resolves under work, and it must be refused as relative.
TEST_F(ProgramSearch, RefusesAProgramFoundThroughARelativeEntry) {
  scratch.file("work\\bin\\tool.exe", "planted");
  scratch.file("abs\\tool.exe", "real");
  EnvOverride skip("NoDefaultCurrentDirectoryInExePath", "1");
  auto found = find("tool", "bin;" + abs);
  ASSERT_FALSE(found) << *found;
  EXPECT_NE(found.error().message.find("relative"), std::string::npos) << found.error().message;
}

}  // namespace
}  // namespace hv::platform
