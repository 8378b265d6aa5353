// Which client a link starts, and what the user is told when the Remote Desktop client fails.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/launch.hpp"

namespace hv {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// One row of the status table: the program as launchClient would be given it, its exit status, and
// the explanation clientFailure must return, or nothing when that status must not raise a box.
struct StatusCase {
  const char* program;
  int status;
  std::optional<std::string> meaning;  // nothing: the status shows no box
};

// gtest finds this PrintTo by argument-dependent lookup and uses it when it prints a parameter in
// a failure, so a failing row reads as program and status.
void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.program << " " << c.status; }

class ClientFailure : public testing::TestWithParam<StatusCase> {};

// The ASSERT on has_value runs before the value comparison, so *meaning is only read once both
// sides agree that a meaning exists. A mismatch prints the meaning that came back, or "no
// failure".
TEST_P(ClientFailure, OnlyDocumentedConnectAndLoginFailuresCount) {
  const StatusCase& c = GetParam();
  auto meaning = clientFailure(c.program, c.status);
  ASSERT_EQ(meaning.has_value(), c.meaning.has_value()) << (meaning ? *meaning : "no failure");
  if (c.meaning) EXPECT_EQ(*meaning, *c.meaning);
}

// The rows place meaningful statuses next to silent ones: 130 is silent but 131 is not, 145 and
// 146 are silent between 143 and 147, and 159 counts while 255 does not. The program is matched on
// its file name: "/usr/bin/xfreerdp" behaves like "xfreerdp", but "xfreerdp3x", "mstsc.exe" and
// "xdg-open" get no meaning even for 132.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ClientFailure,
    testing::Values(
        // Ends the user or the server chose.
        StatusCase{"xfreerdp", 0, {}}, StatusCase{"xfreerdp", 1, {}}, StatusCase{"xfreerdp", 2, {}},
        StatusCase{"xfreerdp", 11, {}}, StatusCase{"xfreerdp", 145, {}},
        // Our own arguments, memory, a protocol error a live session can end with, and the unknown.
        StatusCase{"xfreerdp", 128, {}}, StatusCase{"xfreerdp", 129, {}}, StatusCase{"xfreerdp", 130, {}},
        StatusCase{"xfreerdp", 146, {}}, StatusCase{"xfreerdp", 255, {}}, StatusCase{"xfreerdp", 20, {}},
        // Connecting and logging on, from both ends of the ranges.
        StatusCase{"xfreerdp", 7, "the server denied the connection"},
        StatusCase{"xfreerdp", 131, "the connection failed"},
        StatusCase{"xfreerdp", 132, "authentication failed"},
        StatusCase{"xfreerdp", 143, "the TLS connection failed"},
        StatusCase{"xfreerdp", 147, "the connection was lost while connecting"},
        StatusCase{"xfreerdp", 154, "the password is wrong"},
        StatusCase{"xfreerdp", 159, "credentials are missing"},
        StatusCase{"/usr/bin/xfreerdp", 132, "authentication failed"},
        // Clients whose statuses say nothing documented.
        StatusCase{"mstsc.exe", 132, {}}, StatusCase{"xdg-open", 4, {}}, StatusCase{"xfreerdp3x", 132, {}}));

// A client that ends when the test says, or is let go.
class ScriptedChild final : public platform::WatchedChild {
 public:
  // State shared between the test thread, which sets end through Desktop::end, and the watcher
  // thread blocked in waitForEnd. The mutex guards end and stopped, and the condition variable
  // wakes the waiter when either changes.
  struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<platform::ChildEnd> end;
    bool stopped = false;
  };
  // The child holds the Control through a shared_ptr, so Desktop can keep driving it and inspect
  // stopped after launchClient's watch has destroyed the child.
  explicit ScriptedChild(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  // Blocks until the test sets an end or the launcher stops watching. Returns nullopt only when it
  // was stopped and no end had been set.
  std::optional<platform::ChildEnd> waitForEnd() override {
    std::unique_lock lock(control_->mutex);
    // The predicate also covers an end or a stop that happened before the wait began, as well as
    // spurious wakeups.
    control_->changed.wait(lock, [&] { return control_->end || control_->stopped; });
    return control_->end;  // an end that came first is still seen
  }
  // Sets the flag under the lock and then wakes every waiter, so a watcher blocked in waitForEnd
  // returns. The letting-go test checks this flag after the watch is released.
  void stopWatching() override {
    std::lock_guard lock(control_->mutex);
    control_->stopped = true;
    control_->changed.notify_all();
  }

 private:
  std::shared_ptr<Control> control_;
};

// One box recorded through LaunchParts::show: its title, its text and its kind.
struct Box {
  std::string title;
  std::string text;
  dialogKind kind;
};

// The launch over doubles: what was opened, what was started, which boxes were shown.
struct Desktop {
  // This is what desktopOpensRemoteDesktop reports. It decides whether rdp goes to open or to the
  // xfreerdp client.
  bool hasRdpHandler = false;
  // The schemes of terminal clients the desktop has a handler for.
  std::vector<std::string> handles{"ssh", "sftp", "telnet"};
  // URLs passed to open, in the order they were opened.
  std::vector<std::string> opened;
  // Each entry joins the protocol and port, for example "sftp 2222".
  std::vector<std::string> inTerminal;  // "protocol port"
  // When set, startInTerminal fails with exactly this text and records nothing.
  std::optional<std::string> terminalFailure;
  // One command line per start. The entry begins with the program, and unwatched starts add a
  // "(not watched)" marker after it, so tests can tell start from startWatched.
  std::vector<std::vector<std::string>> started;
  // Every ScriptedChild returned by startWatched shares this one Control, so end() drives
  // whichever child the launch started.
  std::shared_ptr<ScriptedChild::Control> child = std::make_shared<ScriptedChild::Control>();
  // show can run on the watcher thread while the test thread counts boxes, so both sides take this
  // mutex.
  std::mutex boxesMutex;
  std::vector<Box> boxes;

  // Every lambda captures this. The Desktop must therefore outlive the LaunchParts and any watch
  // launched with them; each test declares the Desktop before the watch, so the watch is destroyed
  // first.
  LaunchParts parts() {
    LaunchParts p;
    p.desktopOpensRemoteDesktop = [this] { return hasRdpHandler; };
    p.desktopHandles = [this](std::string_view scheme) { return std::ranges::find(handles, scheme) != handles.end(); };
    p.startInTerminal = [this](std::string_view protocol, int port) -> Result<> {
      if (terminalFailure) return fail(*terminalFailure);
      inTerminal.push_back(std::string(protocol) + " " + std::to_string(port));
      return {};
    };
    p.open = [this](const std::string& url) -> Result<> {
      opened.push_back(url);
      return {};
    };
    p.start = [this](std::string_view program, std::span<const std::string> args) -> Result<> {
      std::vector<std::string> line{std::string(program), "(not watched)"};
      line.insert(line.end(), args.begin(), args.end());
      started.push_back(line);
      return {};
    };
    p.startWatched = [this](std::string_view program, std::span<const std::string> args)
        -> Result<std::unique_ptr<platform::WatchedChild>> {
      std::vector<std::string> line{std::string(program)};
      line.insert(line.end(), args.begin(), args.end());
      started.push_back(line);
      // Unlike start, this path returns a child that the launcher can wait on, which is how an
      // exit status later turns into a box.
      return std::make_unique<ScriptedChild>(child);
    };
    // xfreerdp is the client that has documented statuses in the table above, so rdp launches are
    // watched.
    p.remoteDesktopClient = "xfreerdp";
    p.show = [this](std::string_view title, std::string_view text, dialogKind kind) {
      std::lock_guard lock(boxesMutex);
      boxes.push_back({std::string(title), std::string(text), kind});
    };
    return p;
  }

  // The end is stored under the lock before the notify, so the waitForEnd predicate sees it
  // whether the watcher is already waiting or arrives later.
  void end(platform::ChildEnd how) {
    std::lock_guard lock(child->mutex);
    child->end = std::move(how);
    child->changed.notify_all();
  }

  // The lock is needed because boxes may still be appended from the watcher thread.
  std::size_t boxCount() {
    std::lock_guard lock(boxesMutex);
    return boxes.size();
  }
};

TEST(LaunchClient, RdpGoesToTheDesktopsHandlerWhenItHasOne) {
  Desktop desktop;
  desktop.hasRdpHandler = true;
  auto watch = launchClient("rdp", 3390, desktop.parts());
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"rdp://127.0.0.1:3390"});
  EXPECT_TRUE(desktop.started.empty());
}

TEST(LaunchClient, RdpStartsTheClientWhenTheDesktopHasNoHandler) {
  Desktop desktop;
  auto watch = launchClient("rdp", 3390, desktop.parts());
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  EXPECT_TRUE(desktop.opened.empty());
  ASSERT_EQ(desktop.started.size(), 1u);
  // The client gets one argument, /v: followed by the local address, and no "(not watched)"
  // marker, so it was started through startWatched.
  EXPECT_EQ(desktop.started[0], (std::vector<std::string>{"xfreerdp", "/v:127.0.0.1:3390"}));
}

TEST(LaunchClient, AClientWithoutDocumentedStatusesIsStartedUnwatched) {
  Desktop desktop;
  LaunchParts parts = desktop.parts();
  // mstsc.exe has no documented statuses (see the table), so it goes through the plain start and
  // nothing watches its end.
  parts.remoteDesktopClient = "mstsc.exe";
  auto watch = launchClient("rdp", 3390, parts);
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  ASSERT_EQ(desktop.started.size(), 1u);
  EXPECT_EQ(desktop.started[0], (std::vector<std::string>{"mstsc.exe", "(not watched)", "/v:127.0.0.1:3390"}));
}

TEST(LaunchClient, OtherProtocolsOpenWithTheDesktopWhateverItDoesWithRdp) {
  // A fresh Desktop is used for each handler setting, so opened holds only this iteration's two
  // URLs.
  for (bool handler : {false, true}) {
    Desktop desktop;
    desktop.hasRdpHandler = handler;
    ASSERT_TRUE(launchClient("ssh", 2222, desktop.parts()).has_value());
    ASSERT_TRUE(launchClient("https", 8443, desktop.parts()).has_value());
    EXPECT_EQ(desktop.opened, (std::vector<std::string>{"ssh://127.0.0.1:2222", "https://127.0.0.1:8443"}));
    EXPECT_TRUE(desktop.started.empty());
  }
}

// Without a handler of its own, the desktop's opener would hand a terminal client's address to the
// browser: the system's client runs in a terminal instead. Web addresses always go to the opener.
TEST(LaunchClient, TerminalClientsRunInATerminalOnlyWhereTheDesktopHasNoHandler) {
  struct {
    std::string protocol;
    std::vector<std::string> handles;
    std::vector<std::string> opened;
    std::vector<std::string> inTerminal;
  } cases[] = {
      {"ssh", {}, {}, {"ssh 2222"}},
      {"sftp", {"ssh", "telnet"}, {}, {"sftp 2222"}},
      {"telnet", {"ssh", "sftp"}, {}, {"telnet 2222"}},
      {"ssh", {"ssh"}, {"ssh://127.0.0.1:2222"}, {}},
      {"sftp", {"sftp"}, {"sftp://127.0.0.1:2222"}, {}},
      {"telnet", {"telnet"}, {"telnet://127.0.0.1:2222"}, {}},
      {"http", {}, {"http://127.0.0.1:2222"}, {}},
      {"https", {}, {"https://127.0.0.1:2222"}, {}},
  };
  // Each case gets a fresh Desktop whose handler list is replaced. A scheme missing from that list
  // goes to the terminal, while http and https are opened even when the list is empty.
  for (const auto& c : cases) {
    Desktop desktop;
    desktop.handles = c.handles;
    auto watch = launchClient(c.protocol, 2222, desktop.parts());
    ASSERT_TRUE(watch.has_value()) << c.protocol << ": " << watch.error().message;
    EXPECT_EQ(desktop.opened, c.opened) << c.protocol;
    EXPECT_EQ(desktop.inTerminal, c.inTerminal) << c.protocol;
    EXPECT_TRUE(desktop.started.empty()) << c.protocol;
  }
}

TEST(LaunchClient, ATerminalThatCannotStartFailsTheLaunchWithItsReason) {
  Desktop desktop;
  // With no handlers, sftp must go to the terminal. The terminal's failure text becomes the launch
  // error unchanged, and nothing is opened instead.
  desktop.handles.clear();
  desktop.terminalFailure = "no sftp program was found: install it";
  auto watch = launchClient("sftp", 2222, desktop.parts());
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(watch.error().message, "no sftp program was found: install it");
  EXPECT_TRUE(desktop.opened.empty());
}

TEST(LaunchClient, AClientThatCannotStartFailsTheLaunch) {
  Desktop desktop;
  LaunchParts parts = desktop.parts();
  // The replacement startWatched fails, and launchClient returns that error text unchanged.
  parts.startWatched = [](std::string_view, std::span<const std::string>)
      -> Result<std::unique_ptr<platform::WatchedChild>> { return fail("start \"xfreerdp\": not found"); };
  auto watch = launchClient("rdp", 3390, parts);
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(watch.error().message, "start \"xfreerdp\": not found");
}

// Waits until `count` boxes were shown, or a little while.
bool boxesReach(Desktop& desktop, std::size_t count) {
  // The box comes from the watcher thread, so this polls every 5 ms for up to 2 s. It returns
  // false on timeout, which makes the ASSERT fail rather than hang.
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    if (desktop.boxCount() >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(ClientWatch, AFailedLoginShowsOneBoxWithTheClientItsStatusAndItsLastErrorLine) {
  Desktop desktop;
  auto watch = launchClient("rdp", 3390, desktop.parts());
  ASSERT_TRUE(watch.has_value());
  desktop.end({.status = 154, .lastErrorLine = "ERRCONNECT_WRONG_PASSWORD [0x0002001B]"});
  ASSERT_TRUE(boxesReach(desktop, 1));
  // The extra pause gives a second box time to appear, so the count check can catch a duplicate.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(desktop.boxCount(), 1u);
  const Box& box = desktop.boxes[0];
  EXPECT_EQ(box.title, "Tunnel Error");
  EXPECT_EQ(box.kind, dialogKind::error);
  // The text is "<client> ended with status <n>: <meaning>." followed by a line with the client's
  // last error output.
  EXPECT_EQ(box.text,
            "xfreerdp ended with status 154: the password is wrong.\n"
            "Last error output: ERRCONNECT_WRONG_PASSWORD [0x0002001B]");
}

TEST(ClientWatch, AnUnconfirmedCertificateSaysWhatToDo) {
  Desktop desktop;
  auto watch = launchClient("rdp", 3390, desktop.parts());
  desktop.end({.status = 143, .lastErrorLine = "certificate not trusted, aborting."});
  ASSERT_TRUE(boxesReach(desktop, 1));
  // Besides the meaning of 143, the text must mention Remmina.
  EXPECT_THAT(desktop.boxes[0].text, HasSubstr("status 143: the TLS connection failed"));
  EXPECT_THAT(desktop.boxes[0].text, HasSubstr("Remmina"));
}

TEST(ClientWatch, ANormalEndOrASignalShowsNothing) {
  // Exit statuses 0 and 1 and deaths by signals 15 and 9 each produce no box.
  for (platform::ChildEnd end : {platform::ChildEnd{.status = 0}, platform::ChildEnd{.status = 1},
                                 platform::ChildEnd{.signal = 15}, platform::ChildEnd{.signal = 9}}) {
    Desktop desktop;
    {
      auto watch = launchClient("rdp", 3390, desktop.parts());
      ASSERT_TRUE(watch.has_value());
      desktop.end(end);
      // Letting go of a watch whose client has ended waits for the watcher's verdict.
    }
    // The scope above has closed and the release waited for the verdict, so the count can be
    // checked without polling.
    EXPECT_EQ(desktop.boxCount(), 0u) << "status " << end.status << " signal " << end.signal;
  }
}

// Releasing the watch of a client that is still running must return at once and call stopWatching.
// A status that ends the client afterwards, here 132 (otherwise "authentication failed"), must
// then raise no box.
TEST(ClientWatch, LettingGoDoesNotWaitForARunningClient) {
  Desktop desktop;
  auto started = std::chrono::steady_clock::now();
  {
    auto watch = launchClient("rdp", 3390, desktop.parts());
    ASSERT_TRUE(watch.has_value());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(desktop.child->stopped);
  desktop.end({.status = 132});
  // The pause gives a late box time to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(desktop.boxCount(), 0u);
}

}  // namespace
}  // namespace hv
