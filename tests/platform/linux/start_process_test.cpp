/*
 * Tests how processes are started on Linux by using small shell scripts in place of real programs.
 * Each test gets a scratch directory of programs that record how they were run into files, points
 * PATH at that directory, and checks what platform::startProcess, startWatchedProcess,
 * launchClient, openURL, desktopOpensRemoteDesktopAddresses and startTerminalClient did with them.
 * The children run on their own, so the tests poll for the files they write and for their /proc
 * entries to disappear instead of waiting on them. The fixture saves PATH and the working
 * directory in SetUp and restores both in TearDown before it deletes the scratch tree. Most
 * scripts write to a temporary name and then rename it, so a file that appears is already
 * complete.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/launch.hpp"
#include "platform/linux/terminal.hpp"
#include "platform/process.hpp"

namespace hv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

// Reads the whole file. A missing or unreadable file gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a file a child writes; the child may still be starting.
std::string awaitFile(const std::string& path) {
  // Polls 500 times 10 ms, about 5 s in all, before giving up.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(path)) {
      std::string content = readFile(path);
      // A file only counts once it is non-empty and ends in a newline, so a script that writes
      // directly is not read halfway through a line.
      if (!content.empty() && content.back() == '\n') return content;
    }
    std::this_thread::sleep_for(10ms);
  }
  // This sentinel matches none of the expected outputs, so a missing file shows up as a plain
  // mismatch.
  return "(never written)";
}

// A scratch tree, PATH and working directory of its own; both restored afterwards.
class ProcessStart : public testing::Test {
 protected:
  fs::path root;
  // Kept as an optional so that an unset PATH is restored as unset, not as an empty string.
  std::optional<std::string> savedPath;
  fs::path savedDir;

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and returns the same buffer, so the pattern string's
    // own storage is used.
    std::string pattern = (fs::temp_directory_path() / "hv-process-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    if (const char* p = std::getenv("PATH")) savedPath = p;
    savedDir = fs::current_path();
  }
  void TearDown() override {
    // The working directory is restored first because tests change into the scratch tree, which is
    // removed next.
    fs::current_path(savedDir);
    if (savedPath) {
      ::setenv("PATH", savedPath->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    fs::remove_all(root);
  }

  // A shell script at `dir`/`name` (made executable unless told otherwise).
  fs::path script(const fs::path& dir, const std::string& name, const std::string& body, bool executable = true) {
    fs::create_directories(root / dir);
    fs::path file = root / dir / name;
    // The test's PATH holds only the scratch programs; the scripts' own tools come from the system.
    std::ofstream(file) << "#!/bin/sh\nPATH=/usr/bin:/bin\n" << body << "\n";
    fs::permissions(file, executable ? fs::perms(0755) : fs::perms(0644));
    return file;
  }
  // Gives an absolute path under root, so a child writes to the same place whatever its working
  // directory is.
  std::string out(const std::string& name = "out") const { return (root / name).string(); }
  void setPath(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }
};

TEST_F(ProcessStart, SearchPathLayouts) {
  // Each program writes which copy of it ran into the file named by its first argument.
  auto tagger = [&](const fs::path& dir, const std::string& tag, bool executable = true) {
    // `dir` is relative to root; an empty `dir` puts the tool at root itself, which is the working
    // directory during each case.
    return script(dir, "tool", "echo " + tag + " > \"$1\"", executable);
  };
  std::string r = root.string();
  // The cases fix these rules. A program reached through a relative, empty or "." entry is refused
  // with a message naming the current directory, unless an absolute entry finds the same file
  // ("d:@/d" runs d). A relative hit ahead of a different absolute file is still refused.
  // Directories and non-executable files are passed over.
  struct {
    std::string name;
    std::function<void()> layout;
    std::string path;    // PATH, with @ standing for the scratch root
    std::string result;  // the tag that ran, or a text the error holds
  } cases[] = {
      {"first absolute hit", [&] { tagger("a", "a"); tagger("b", "b"); }, "@/none:@/a:@/b", "a"},
      {"relative only", [&] { tagger("rel", "rel"); }, "/nonexistent:rel", "only in the current directory"},
      {"empty entry is the cwd", [&] { tagger("", "cwd"); }, "@/none::", "only in the current directory"},
      {"dot entry is the cwd", [&] { tagger("", "cwd"); }, ".", "only in the current directory"},
      {"relative hit that is also absolute", [&] { tagger("d", "d"); }, "d:@/d", "d"},
      {"cwd hit that is also absolute", [&] { tagger("", "cwd"); }, ":@", "cwd"},
      {"relative hit before another file",
       [&] { tagger("rel", "rel"); tagger("abs", "abs"); }, "rel:@/abs", "current directory"},
      {"directory named like the program is skipped",
       [&] { fs::create_directories(root / "dir/tool"); tagger("b", "b"); }, "@/dir:@/b", "b"},
      {"non-executable file is skipped", [&] { tagger("a", "a", false); tagger("b", "b"); }, "@/a:@/b", "b"},
      {"not found", [&] { tagger("a", "a", false); }, "@/a:@/none", "not found on the search path"},
      {"empty PATH", [&] { tagger("", "cwd"); }, "", "not found on the search path"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root that is also the working directory, so relative PATH
    // entries resolve inside it.
    fs::remove_all(root);
    fs::create_directories(root);
    fs::current_path(root);
    c.layout();
    std::string path = c.path;
    // Replaces every @ with the scratch root; for example "@/none:@/a" becomes
    // "<root>/none:<root>/a".
    for (std::size_t at; (at = path.find('@')) != std::string::npos;) path.replace(at, 1, r);
    setPath(path);
    auto started = platform::startProcess("tool", std::vector<std::string>{out()});
    // The case's expected result decides the branch: text without a space is a tag the program
    // must write, and text with a space is part of the expected error message.
    if (c.result.find(' ') == std::string::npos) {
      ASSERT_TRUE(started.has_value()) << started.error().message;
      EXPECT_EQ(awaitFile(out()), c.result + "\n");
    } else {
      ASSERT_FALSE(started.has_value());
      EXPECT_THAT(started.error().message, HasSubstr("\"tool\""));
      EXPECT_THAT(started.error().message, HasSubstr(c.result));
      // A pause long enough for a program that had wrongly started to write its file.
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(fs::exists(out())) << "a refused program ran";
    }
  }
}

TEST_F(ProcessStart, ArgumentsArriveExactly) {
  // printf wraps each argument in brackets, so empty arguments and leading or trailing whitespace
  // stay visible. Writing to .tmp and then renaming means awaitFile never sees half the output.
  script("bin", "args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$OUT.tmp\"; mv \"$OUT.tmp\" \"$OUT\"");
  setPath((root / "bin").string());
  ::setenv("OUT", out().c_str(), 1);
  // Covers an empty word, spaces, quotes, a backslash, shell expansions and globs, an option-like
  // word, tabs, a newline and two bytes above 0x7F. Each must arrive unchanged as exactly one
  // argument.
  std::vector<std::string> args{"", "two words", "\"quoted\"", "back\\slash", "it's", "$HOME", "*", "-n", "\ttab\t",
                                "line\nbreak", "\xC3\xA9"};
  ASSERT_TRUE(platform::startProcess("args", args).has_value());
  ::unsetenv("OUT");
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(awaitFile(out()), expected);
}

TEST_F(ProcessStart, StandardStreamsOnNullAndNothingElseInherited) {
  // A descriptor without close-on-exec, as a library might leave one.
  int fd = ::open("/dev/null", O_RDONLY);
  // dup2 does not set close-on-exec on the new descriptor, so descriptor 100 would pass through
  // exec unless the start closes it.
  int leaked = ::dup2(fd, 100);
  ::close(fd);
  ASSERT_EQ(leaked, 100);
  // The script writes to the file named by its argument rather than to standard output, because
  // its standard output is expected to be /dev/null.
  script("bin", "fds",
         "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1); s2=$(readlink /proc/$$/fd/2)\n"
         "if [ -e /proc/$$/fd/100 ]; then l=inherited; else l=closed; fi\n"
         "printf '%s\\n' \"$s0\" \"$s1\" \"$s2\" \"$l\" > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"");
  setPath((root / "bin").string());
  ASSERT_TRUE(platform::startProcess("fds", std::vector<std::string>{out()}).has_value());
  EXPECT_EQ(awaitFile(out()), "/dev/null\n/dev/null\n/dev/null\nclosed\n");
  ::close(leaked);
}

// The child's id, from the file it writes first.
pid_t childId(const std::string& file) {
  // If the file never appears, atoi returns 0 for the sentinel text, and the callers' ASSERT_GT
  // catches that.
  std::string content = awaitFile(file);
  return static_cast<pid_t>(std::atoi(content.c_str()));
}

// 'Z' for a zombie, 0 when the process is gone.
char processState(pid_t pid) {
  // The state field follows the ") " that closes the command name. rfind is used because the name
  // itself may contain ')'. A process that is gone leaves an empty read, which returns 0.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST_F(ProcessStart, ReturnsWhileTheChildRunsAndLeavesNoZombie) {
  // exec keeps the shell's pid for sleep, so the recorded id is still the running process.
  script("bin", "waiter", "echo $$ > \"$1\"; exec sleep 30");
  script("bin", "quick", "echo $$ > \"$1\"");
  setPath((root / "bin").string());

  ASSERT_TRUE(platform::startProcess("waiter", std::vector<std::string>{out("waiter")}).has_value());
  pid_t waiter = childId(out("waiter"));
  ASSERT_GT(waiter, 0);
  char state = processState(waiter);
  // The child must still be running or sleeping after startProcess has returned.
  EXPECT_TRUE(state != 0 && state != 'Z') << "state " << state;
  ::kill(waiter, SIGTERM);

  ASSERT_TRUE(platform::startProcess("quick", std::vector<std::string>{out("quick")}).has_value());
  pid_t quick = childId(out("quick"));
  ASSERT_GT(quick, 0);
  // Each pid must leave /proc entirely within about 5 s, not linger as a zombie. That requires
  // something to reap both the killed waiter and the quick script that exited at once.
  for (pid_t pid : {waiter, quick}) {
    for (int i = 0; i < 500 && processState(pid) != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(processState(pid), 0) << "process " << pid << " left behind";
  }
}

TEST_F(ProcessStart, ExecFailuresReachTheCaller) {
  fs::create_directories(root / "bin");
  // The file is marked executable below, so the PATH search finds it; the failure therefore has to
  // come from exec itself.
  std::ofstream(root / "bin/garbage") << "\x7f" "ELF-not-really";
  fs::permissions(root / "bin/garbage", fs::perms(0755));
  // A script whose interpreter path does not exist, which also makes exec fail.
  std::ofstream(root / "bin/nointerp") << "#!/nonexistent/interpreter\n";
  fs::permissions(root / "bin/nointerp", fs::perms(0755));
  setPath((root / "bin").string());
  for (std::string name : {"garbage", "nointerp"}) {
    auto started = platform::startProcess(name, {});
    ASSERT_FALSE(started.has_value()) << name;
    // The message quotes the program's name and follows it with a colon and the reason.
    EXPECT_THAT(started.error().message, HasSubstr("\"" + name + "\": ")) << name;
  }
}

// The client launch over stand-in clients on PATH.
TEST_F(ProcessStart, LaunchClientStartsTheRightProgram) {
  // Records $0 and every argument, one per line, through a temporary file.
  std::string record = "printf '%s\\n' \"$0\" \"$@\" > \"$OUT.tmp\"; mv \"$OUT.tmp\" \"$OUT\"";
  script("bin", "xdg-open", record);
  script("bin", "xfreerdp", record);
  // A desktop with handlers for the terminal clients and none for rdp:
  script("bin", "xdg-mime", "[ \"$3\" = x-scheme-handler/rdp ] || echo opener.desktop");
  setPath((root / "bin").string());
  ::setenv("OUT", out().c_str(), 1);
  struct {
    std::string protocol;
    int port;
    std::string ran;
  } cases[] = {
      {"rdp", 3390, "xfreerdp\n/v:127.0.0.1:3390\n"},
      {"https", 3390, "xdg-open\nhttps://127.0.0.1:3390\n"},
      {"ssh", 2222, "xdg-open\nssh://127.0.0.1:2222\n"},
      {"telnet", 65535, "xdg-open\ntelnet://127.0.0.1:65535\n"},
  };
  for (const auto& c : cases) {
    fs::remove(out());
    ASSERT_TRUE(launchClient(c.protocol, c.port).has_value()) << c.protocol;
    std::string ran = awaitFile(out());
    // Drops the directory from $0 by finding the last '/' before the first newline. For example,
    // "/r/bin/xfreerdp\n/v:..." becomes "xfreerdp\n/v:...". Without a '/', npos + 1 is 0 and the
    // text is kept whole.
    EXPECT_EQ(ran.substr(ran.find_last_of('/', ran.find('\n')) + 1), c.ran) << c.protocol;
  }
  fs::remove(out());
  // The URL holds '&' and a space, and must reach xdg-open unchanged as a single argument.
  ASSERT_TRUE(openURL("http://127.0.0.1:8080/novnc/vnc.html?autoconnect=true&x=1 2").has_value());
  std::string ran = awaitFile(out());
  // Only the end is compared, because the first line holds xdg-open's full path.
  EXPECT_THAT(ran, testing::EndsWith("xdg-open\nhttp://127.0.0.1:8080/novnc/vnc.html?autoconnect=true&x=1 2\n"));
  ::unsetenv("OUT");
}

TEST_F(ProcessStart, LaunchFailureNamesTheProgram) {
  // PATH names a directory that was never created, so neither client can be found.
  setPath((root / "empty").string());
  auto rdp = launchClient("rdp", 3389);
  ASSERT_FALSE(rdp.has_value());
  EXPECT_THAT(rdp.error().message, HasSubstr("\"xfreerdp\""));
  auto url = openURL("ssh://127.0.0.1:22");
  ASSERT_FALSE(url.has_value());
  EXPECT_THAT(url.error().message, HasSubstr("\"xdg-open\""));
}

// The watched child: its end, its last line of error output, and letting go while it runs.
TEST_F(ProcessStart, AWatchedChildsEndCarriesItsStatusAndLastErrorLine) {
  // Standard output goes to the null device. Standard error ends with a CR-LF line, a text line,
  // an empty line and a whitespace-only line. The expected lastErrorLine is the last line with
  // text. The read finds no input, so its message is never written.
  script("bin", "client",
         "echo 'to the null device'\n"
         "printf 'first\\r\\nlast line with text\\n\\n  \\n' >&2\n"
         "read line && echo 'read from standard input' >&2\n"
         "exit \"$1\"");
  // 200000 bytes on standard error, more than a pipe holds, followed by "the end". The exit status
  // 132 is an ordinary status, not a signal.
  script("bin", "chatty", "head -c 200000 /dev/zero | tr '\\0' 'x' >&2; echo >&2; echo 'the end' >&2; exit 132");
  // The script kills itself with SIGTERM, so the end must report the signal.
  script("bin", "killed", "echo 'going' >&2; kill -TERM $$");
  setPath((root / "bin").string());
  struct {
    std::string program;
    std::vector<std::string> args;
    platform::ChildEnd end;
  } cases[] = {
      {"client", {"154"}, {.status = 154, .lastErrorLine = "last line with text"}},
      {"client", {"0"}, {.status = 0, .lastErrorLine = "last line with text"}},
      // More than a pipe holds: the watcher reads while it waits, so the child never stalls.
      {"chatty", {}, {.status = 132, .lastErrorLine = "the end"}},
      {"killed", {}, {.signal = SIGTERM, .lastErrorLine = "going"}},
  };
  for (const auto& c : cases) {
    auto child = platform::startWatchedProcess(c.program, c.args);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    // Blocks until the child ends, then returns its status or signal and its last error line.
    auto end = (*child)->waitForEnd();
    ASSERT_TRUE(end.has_value()) << c.program;
    EXPECT_EQ(end->status, c.end.status) << c.program;
    EXPECT_EQ(end->signal, c.end.signal) << c.program;
    EXPECT_EQ(end->lastErrorLine, c.end.lastErrorLine) << c.program;
  }
  // A program that is not on PATH fails at start, and no watcher is returned.
  auto missing = platform::startWatchedProcess("absent", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("\"absent\""));
}

TEST_F(ProcessStart, StoppingTheWatchDoesNotWaitForTheChild) {
  // exec keeps the recorded pid for sleep, so the test can kill that pid at the end.
  script("bin", "client", "echo $$ > \"$1\"; exec sleep 30");
  setPath((root / "bin").string());
  std::array<std::string, 1> args{out()};
  auto child = platform::startWatchedProcess("client", args);
  ASSERT_TRUE(child.has_value());
  std::string pid = awaitFile(out());
  auto started = std::chrono::steady_clock::now();
  // After 100 ms another thread calls stopWatching while waitForEnd is blocked on a child that
  // would run for 30 s.
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    (*child)->stopWatching();
  });
  // A wait ended by stopWatching returns no end.
  EXPECT_FALSE((*child)->waitForEnd().has_value());
  stopper.join();
  // Well under the child's 30 s, so the wait did not outlast the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
}

// The desktop's answer about rdp: addresses, from xdg-mime as it answers.
TEST_F(ProcessStart, RdpAddressesGoToTheDesktopOnlyWhenItNamesAHandler) {
  struct {
    std::string name;
    std::string xdgMime;  // the stand-in's body; empty: no xdg-mime at all
    bool opens;
  } cases[] = {
      {"a handler", "[ \"$*\" = 'query default x-scheme-handler/rdp' ] && echo org.remmina.Remmina.desktop", true},
      {"no handler", "exit 0", false},
      {"blank answer", "echo '  '", false},
      {"failing query", "echo org.remmina.Remmina.desktop; exit 4", false},
      // Past its 5 s the query is killed, with what it started, and counts as no handler.
      {"a query that never ends", "echo org.remmina.Remmina.desktop; sleep 30 & wait", false},
      {"no xdg-mime", "", false},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "bin");
    fs::create_directories(root / "bin");
    if (!c.xdgMime.empty()) script("bin", "xdg-mime", c.xdgMime);
    setPath((root / "bin").string());
    EXPECT_EQ(platform::desktopOpensRemoteDesktopAddresses(), c.opens) << c.name;
  }
}

// Where the desktop names no handler for a terminal client's scheme, the first terminal found
// runs the system's client, each terminal given the command its own way.
TEST_F(ProcessStart, TerminalClientsRunInTheFirstTerminalFound) {
  std::string record = "printf '%s\\n' \"${0##*/}\" \"$@\" > \"$OUT.tmp\"; mv \"$OUT.tmp\" \"$OUT\"";
  // Each case adds terminals next to xterm, and the expected result shows which one wins.
  // x-terminal-emulator beats konsole, kgx beats gnome-terminal, gnome-terminal and xfce4-terminal
  // beat xterm, and konsole beats xfce4-terminal. Each terminal then takes the command after its
  // own flag: -e, -- or -x.
  struct {
    std::vector<std::string> terminals;  // on PATH
    std::string ran;                     // its name and the words before the command
  } cases[] = {
      {{"xterm", "konsole", "x-terminal-emulator"}, "x-terminal-emulator\n-e\n"},
      {{"xterm", "gnome-terminal", "kgx"}, "kgx\n--\n"},
      {{"xterm", "gnome-terminal"}, "gnome-terminal\n--\n"},
      {{"xterm", "xfce4-terminal", "konsole"}, "konsole\n-e\n"},
      {{"xterm", "xfce4-terminal"}, "xfce4-terminal\n-x\n"},
      {{"xterm"}, "xterm\n-e\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root / "bin");
    script("bin", "ssh", "exit 0");
    for (const auto& terminal : c.terminals) script("bin", terminal, record);
    setPath((root / "bin").string());
    ::setenv("OUT", out().c_str(), 1);
    fs::remove(out());
    ASSERT_TRUE(platform::startTerminalClient("ssh", 2222).has_value()) << c.ran;
    std::string ran = awaitFile(out());
    // After the terminal's own words comes /bin/sh -c with the command script.
    EXPECT_TRUE(ran.starts_with(c.ran + "/bin/sh\n-c\n")) << ran;
    // The script's arguments: the client where it was found, the port, the protocol.
    EXPECT_THAT(ran, testing::EndsWith("\nsh\n" + (root / "bin/ssh").string() + "\n2222\nssh\n"));
  }
  ::unsetenv("OUT");
}

TEST_F(ProcessStart, AMissingTerminalOrClientSaysWhatToInstall) {
  struct {
    std::string protocol;
    std::vector<std::string> programs;  // on PATH
    std::string error;
  } cases[] = {
      {"ssh", {"xterm"},
       "no ssh program was found: install OpenSSH's client (the openssh-client package), or an application that "
       "opens ssh: links"},
      {"sftp", {"xterm", "ssh"},
       "no sftp program was found: install OpenSSH's client (the openssh-client package), or an application that "
       "opens sftp: links"},
      {"telnet", {"xterm"},
       "no telnet program was found: install a telnet client (the telnet package), or an application that opens "
       "telnet: links"},
      {"ssh", {"ssh"},
       "no terminal program was found to run ssh in: install a terminal such as xterm, or an application that "
       "opens ssh: links"},
  };
  // The error names the missing piece. When the client is absent it says which package provides
  // it, and when only the terminal is absent it suggests xterm. Both messages mention that an
  // application which opens the scheme's links can be installed instead.
  for (const auto& c : cases) {
    fs::remove_all(root / "bin");
    fs::create_directories(root / "bin");
    for (const auto& program : c.programs) script("bin", program, "exit 0");
    setPath((root / "bin").string());
    auto started = platform::startTerminalClient(c.protocol, 2222);
    ASSERT_FALSE(started.has_value()) << c.protocol;
    EXPECT_EQ(started.error().message, c.error);
  }
}

// The command the terminal runs, with its terminal played by a pipe: the user name typed (or the
// local one) reaches the client as one word, whatever it holds, and a name that would pass for an
// option is asked for again.
TEST_F(ProcessStart, TheTerminalCommandAsksForTheUserNameAndPassesItAsOneWord) {
  // Writes each argument on its own line, so the test sees exactly how the user name was split.
  fs::path client = script("bin", "client", "printf '%s\\n' \"$@\" > \"$OUT\"");
  ::setenv("OUT", out().c_str(), 1);
  struct {
    std::string protocol;
    std::string typed;
    std::string args;
  } cases[] = {
      {"ssh", "alice\n", "-l\nalice\n-p\n2222\n127.0.0.1\n"},
      {"ssh", "\n", "-l\nlocal-user\n-p\n2222\n127.0.0.1\n"},
      {"sftp", "bob\n", "-P\n2222\n-o\nUser=bob\n127.0.0.1\n"},
      {"ssh", "-oProxyCommand=touch /tmp/x\ncarol\n", "-l\ncarol\n-p\n2222\n127.0.0.1\n"},
      {"ssh", "$(id) `id` ; a b*\n", "-l\n$(id) `id` ; a b*\n-p\n2222\n127.0.0.1\n"},
      {"telnet", "", "127.0.0.1\n2222\n"},
  };
  for (const auto& c : cases) {
    fs::remove(out());
    fs::path typed = root / "typed";
    std::ofstream(typed) << c.typed;
    std::vector<std::string> command = platform::posix::terminalClientCommand(c.protocol, client.string(), 2222);
    std::string line = "USER=local-user";
    // Wraps each word in single quotes for sh and turns every ' into '\''. For example, it's
    // becomes 'it'\''s'. The line then runs with USER=local-user in its environment.
    for (const auto& word : command) {
      std::string quotedWord = "'";
      for (char ch : word) quotedWord += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      line += " " + quotedWord + "'";
    }
    // The typed file stands in for the terminal's keyboard, and prompts go to /dev/null.
    // std::system returns 0 only when the command exits with status 0.
    ASSERT_EQ(std::system((line + " < " + typed.string() + " > /dev/null").c_str()), 0) << c.typed;
    // The cases show how the name is handled. An empty line uses USER's value, sftp passes the
    // name as -o User=, a name starting with '-' is refused and the next line (carol) is used, and
    // shell metacharacters stay literal in a single word. Telnet asks for nothing.
    EXPECT_EQ(readFile(out()), c.args) << c.typed;
  }
  ::unsetenv("OUT");
}

}  // namespace
}  // namespace hv
