// ssh and sftp links on a desktop that has no handler for ssh: or sftp: addresses: the program
// opens a real terminal (xterm on a virtual display) running OpenSSH's own client, which asks for
// the user name and about the server's host key there and logs in through the relay to a private
// sshd. A user at the keyboard is played with xdotool, typing only once the terminal waits for
// input. Without a terminal or a client the link ends in a "Tunnel Error" box that says what to
// install.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/rdp_parts.hpp"
#include "e2e/sshd.hpp"

namespace hv::test {
namespace {

using testing::HasSubstr;

// The number of the read system call, which a process waiting for typed input is blocked in.
#if defined(__x86_64__)
constexpr int readCall = 0;
#elif defined(__aarch64__)
constexpr int readCall = 63;
#endif

pid_t parentOf(pid_t pid) {
  // "PID (COMMAND) STATE PPID ...": the command may hold blanks and parentheses.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

bool descendsFrom(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    pid = parentOf(pid);
    if (pid == ancestor) return true;
  }
  return false;
}

// What shows that a process waits for the user: a read of its standard input, as a shell's
// prompt or sftp's does; a read of anything, as OpenSSH's questions read /dev/tty; or only being
// there, for a shell whose line editor waits in a call no read can be told from.
enum class Asks { onStandardInput, onAnyInput, onceRunning };

// A process below `ancestor` named `name` that waits for the user as `asks` says.
std::optional<pid_t> askingDescendant(pid_t ancestor, const std::string& name, Asks asks) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(id);
    if (readFile("/proc/" + id + "/comm").value_or("") != name + "\n") continue;
    std::string call = readFile("/proc/" + id + "/syscall").value_or("");
    std::string reading = std::to_string(readCall) + (asks == Asks::onAnyInput ? " " : " 0x0 ");
    if (asks != Asks::onceRunning && !call.starts_with(reading)) continue;
    if (!descendsFrom(pid, ancestor)) continue;
    return pid;
  }
  return std::nullopt;
}

// A desktop without handlers for terminal clients, on a virtual display with xterm, and a private
// sshd behind the relay. ssh and sftp are OpenSSH's own, given the sshd's user key and a
// known-hosts file of the test's own (OpenSSH reads both from the home of the user's account, not
// $HOME), with its host-key checking as it comes.
class TerminalLink : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(realProgram("xterm")) << "xterm is not installed";
    ASSERT_TRUE(realProgram("xdotool")) << "xdotool is not installed";
    ASSERT_TRUE(display.start(800, 600));
    ASSERT_TRUE(sshd.start());
    std::string bin = link.dir.path() + "/bin";
    std::filesystem::create_directories(bin);
    for (std::string client : {"ssh", "sftp"}) {
      std::ofstream(bin + "/" + client) << "#!/bin/sh\nexec /usr/bin/" << client << " -F /dev/null -i '"
                                        << sshd.userKey() << "' -o IdentitiesOnly=yes -o UserKnownHostsFile='"
                                        << knownHosts() << "' \"$@\"\n";
      std::filesystem::permissions(bin + "/" + client, std::filesystem::perms(0755));
    }
    env.pathFirst.push_back(bin);
    env.set["DISPLAY"] = display.name();
    env.set["HV_TEST_NO_HANDLERS"] = "1";
    // Not the account the sshd lets in: the name must be typed.
    env.set["USER"] = "hv-nobody";
    onDisplay.set["DISPLAY"] = display.name();
  }

  std::string knownHosts() const { return link.dir.path() + "/known_hosts"; }

  // The terminal the program opened: its window and process.
  testing::AssertionResult findTerminal() {
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(200ms)) {
      RunResult found = run("xdotool", {"search", "--class", "xterm"}, onDisplay, 10s);
      if (found.status != 0) continue;
      window = found.out.substr(0, found.out.find('\n'));
      RunResult pidOf = run("xdotool", {"getwindowpid", window}, onDisplay, 10s);
      if (pidOf.status != 0) continue;
      terminal = static_cast<pid_t>(std::stol(pidOf.out));
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no terminal window came up\n" << link.log();
  }

  // Types `text` once a process named `name` below `ancestor` waits for it. Typed any earlier, it
  // could be thrown away: OpenSSH flushes what was typed ahead before it asks.
  testing::AssertionResult typeWhenAsked(pid_t ancestor, const std::string& name, const std::string& text,
                                         Asks asks = Asks::onStandardInput) {
    std::optional<pid_t> reader;
    for (auto until = Clock::now() + 30s; !reader && Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      reader = askingDescendant(ancestor, name, asks);
    }
    if (!reader) return testing::AssertionFailure() << "no " << name << " waited for input\n" << link.log() << sshd.log();
    RunResult focused = run("xdotool", {"windowfocus", "--sync", window}, onDisplay, 10s);
    if (focused.status != 0) return testing::AssertionFailure() << "xdotool windowfocus: " << focused.err;
    RunResult typed = run("xdotool", {"type", "--delay", "20", text}, onDisplay, 30s);
    if (typed.status != 0) return testing::AssertionFailure() << "xdotool type: " << typed.err;
    return testing::AssertionSuccess();
  }

  // Opens a link of `protocol` to the sshd, types the account's name at the terminal's question
  // and accepts the server's key at OpenSSH's.
  testing::AssertionResult openAndAnswer(const std::string& protocol) {
    if (auto started = link.start({.tokens = {"link=" + protocol + ",target=" + sshd.target()}}, "link", env);
        !started) {
      return started;
    }
    if (auto found = findTerminal(); !found) return found;
    if (auto named = typeWhenAsked(terminal, "sh", account() + "\n"); !named) return named;
    // OpenSSH asks about the host key of a server it has not seen at this address.
    return typeWhenAsked(terminal, "ssh", "yes\n", Asks::onAnyInput);
  }

  void screenshot(const std::string& name) {
    std::string shot = link.dir.path() + "/" + name;
    run("import", {"-display", display.name(), "-window", "root", shot}, {}, 15s);
    keepArtifact(shot, name);
  }

  // The user name the sshd lets in: the account running the test.
  static std::string account() { return ::getpwuid(::geteuid())->pw_name; }

  VirtualDisplay display;
  Sshd sshd;
  TunnelLink link;
  Environment env;
  Environment onDisplay;
  std::string window;
  pid_t terminal = 0;
};

TEST_F(TerminalLink, AnSshLinkLogsInThroughATerminalAsTheUserNameTyped) {
  ASSERT_TRUE(openAndAnswer("ssh"));
  std::string marker = link.dir.path() + "/logged-in";
  // What is typed before the remote shell reads waits for it in the session's terminal.
  ASSERT_TRUE(typeWhenAsked(sshd.pid(), "bash", "echo logged in as $(id -un) > " + marker + "\n", Asks::onceRunning));
  auto who = waitForFile(marker, 30s);
  screenshot("terminal-ssh-session.png");
  ASSERT_TRUE(who) << "see artifacts/terminal-ssh-session.png\n" << link.log() << sshd.log();
  EXPECT_EQ(*who, "logged in as " + account() + "\n");
  // OpenSSH records the key under the link's port, which the next link will not have.
  EXPECT_THAT(readFile(knownHosts()).value_or(""), HasSubstr("[127.0.0.1]:"));
  EXPECT_FALSE(std::filesystem::exists(link.dir.path() + "/opened")) << "the address went to the desktop's opener";

  ASSERT_TRUE(typeWhenAsked(sshd.pid(), "bash", "exit\n", Asks::onceRunning));
  // The session's end ends the link once its grace has passed.
  EXPECT_EQ(link.exitStatus(90s), 0) << link.log();
}

TEST_F(TerminalLink, AnSftpLinkReachesTheServerThroughATerminal) {
  ASSERT_TRUE(openAndAnswer("sftp"));
  std::string made = link.dir.path() + "/made-by-sftp";
  ASSERT_TRUE(typeWhenAsked(terminal, "sftp", "mkdir " + made + "\n"));
  bool reached = false;
  for (auto until = Clock::now() + 30s; !reached && Clock::now() < until; std::this_thread::sleep_for(100ms)) {
    reached = std::filesystem::is_directory(made);
  }
  screenshot("terminal-sftp-session.png");
  ASSERT_TRUE(reached) << "see artifacts/terminal-sftp-session.png\n" << link.log() << sshd.log();
  ASSERT_TRUE(typeWhenAsked(terminal, "sftp", "bye\n"));
  EXPECT_EQ(link.exitStatus(90s), 0) << link.log();
}

// Without a terminal, or without the client, the link cannot be opened: one box says what to
// install, at once rather than when the wait for a client that never comes runs out.
TEST(TerminalLinkWithout, ATerminalOrTheClientShowsABoxSayingWhatToInstall) {
  struct {
    std::string protocol;
    std::vector<std::string> installed;
    std::string box;
  } cases[] = {
      {"ssh", {"ssh"},
       "error: Tunnel Error: failed to launch client: no terminal program was found to run ssh in: install a "
       "terminal such as xterm, or an application that opens ssh: links"},
      {"sftp", {"xterm", "ssh"},
       "error: Tunnel Error: failed to launch client: no sftp program was found: install OpenSSH's client (the "
       "openssh-client package), or an application that opens sftp: links"},
  };
  for (const auto& c : cases) {
    TunnelLink link;
    std::string bin = link.dir.path() + "/bin";
    std::filesystem::create_directories(bin);
    for (const auto& program : c.installed) {
      auto real = realProgram(program);
      ASSERT_TRUE(real) << program << " is not installed";
      std::filesystem::create_symlink(*real, bin + "/" + program);
    }
    Environment env;
    env.set["PATH"] = bin;
    env.set["HV_TEST_NO_HANDLERS"] = "1";
    env.unset.push_back("DISPLAY");
    auto started = Clock::now();
    ASSERT_TRUE(link.start({.tokens = {"shell=" + c.protocol}}, "shell", env));
    EXPECT_TRUE(link.exitStatus(15s)) << c.protocol << "\n" << link.log();
    EXPECT_LT(Clock::now() - started, 15s);
    std::vector<std::string> boxes;
    std::istringstream lines(link.log());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("error: ")) boxes.push_back(line);
    }
    EXPECT_EQ(boxes, std::vector<std::string>{c.box}) << link.log();
    EXPECT_FALSE(std::filesystem::exists(link.dir.path() + "/opened")) << "the address went to the desktop's opener";
  }
}

}  // namespace
}  // namespace hv::test
