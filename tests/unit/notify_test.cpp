#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notify/notify.hpp"
#include "notify/queue.hpp"
#include "relay/frame.hpp"
#include "platform/lock_file.hpp"

namespace hv::notify {
namespace {

namespace fs = std::filesystem;

// Whether another holder has the lock on `path` (when free, taking it here releases it again).
bool heldElsewhere(const std::string& path) {
  auto lock = platform::tryLockFile(path);
  return lock && *lock == nullptr;
}

// A fresh directory per test, so that no lock of an earlier test is in the way.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "hv-notify-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view note = R"({"level":"info","title":"T","message":"M"})";

struct DecodeCase {
  std::string payload;
  std::optional<Notification> decoded;  // nothing when the payload is dropped
};

class DecodeNotification : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeNotification, FieldsOrFailure) {
  const DecodeCase& c = GetParam();
  auto n = decodeNotification(c.payload);
  if (!c.decoded) {
    EXPECT_FALSE(n.has_value()) << "decoded " << n->Level << "/" << n->Title << "/" << n->Message;
    return;
  }
  ASSERT_TRUE(n.has_value()) << n.error().message;
  EXPECT_EQ(n->Level, c.decoded->Level);
  EXPECT_EQ(n->Title, c.decoded->Title);
  EXPECT_EQ(n->Message, c.decoded->Message);
}

Notification fields(std::string level, std::string title, std::string message) {
  return {std::move(level), std::move(title), std::move(message)};
}

INSTANTIATE_TEST_SUITE_P(
    Decoded, DecodeNotification,
    testing::Values(
        DecodeCase{R"({"level":"Warning","title":"T","message":"M"})", fields("Warning", "T", "M")},
        DecodeCase{"null", fields("", "", "")}, DecodeCase{"{}", fields("", "", "")},
        DecodeCase{" \t\r\n null \n", fields("", "", "")}, DecodeCase{"\n {\"title\":\"T\"} \t", fields("", "T", "")},
        // Case-insensitive keys, by simple case folding; the later key wins.
        DecodeCase{R"({"LEVEL":"e","Title":"t","mEsSaGe":"m"})", fields("e", "t", "m")},
        DecodeCase{R"({"TITLE":"a","Title":"b"})", fields("", "b", "")},
        DecodeCase{R"({"title":"a","TITLE":"b","title":"c"})", fields("", "c", "")},
        DecodeCase{"{\"me\xC5\xBF\xC5\xBF" "age\":\"long s\"}", fields("", "", "long s")},
        DecodeCase{"{\"MESSAGE\":\"a\",\"Me\xC5\xBFsage\":\"b\"}", fields("", "", "b")},
        DecodeCase{R"({"me\u017f\u017Fage":"escaped long s"})", fields("", "", "escaped long s")},
        DecodeCase{R"({"\u0074itle":"escaped"})", fields("", "escaped", "")},
        DecodeCase{"{\"t\xC4\xB0tle\":\"x\",\"t\xC4\xB1tle\":\"y\"}", fields("", "", "")},  // İ and ı fold to no i
        DecodeCase{R"({"title ":"x","titles":"y","tit":"z"})", fields("", "", "")},
        // null leaves a field as it is; other keys and their values, nested or not, are ignored.
        DecodeCase{R"({"title":null,"level":null})", fields("", "", "")},
        DecodeCase{R"({"title":"a","title":null})", fields("", "a", "")},
        DecodeCase{R"({"other":{"title":5,"level":[1]},"list":[1,{"message":2}],"n":-1.5e3,"b":true,"title":"t"})",
                   fields("", "t", "")},
        DecodeCase{R"({"x":[[[{}]]],"message":"m","y":null})", fields("", "", "m")},
        // Texts come through whole: escapes, NUL, and repairs of what is not quite Unicode.
        DecodeCase{R"({"message":"line1\nline2 \"q\" \\ \u00e9"})", fields("", "", "line1\nline2 \"q\" \\ \xC3\xA9")},
        DecodeCase{R"({"title":"a\u0000b"})", fields("", std::string("a\0b", 3), "")},
        DecodeCase{"{\"title\":\"a\xFF" "b\xE3\x80\"}", fields("", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD", "")},
        DecodeCase{R"({"title":"\ud83d\ude00"})", fields("", "\xF0\x9F\x98\x80", "")},
        DecodeCase{R"({"title":"\ud83d!","message":"\udc00\ud83d\ud83d\ude00"})",
                   fields("", "\xEF\xBF\xBD!", "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80")},
        DecodeCase{R"({"title":"\\ud800"})", fields("", "\\ud800", "")}));

INSTANTIATE_TEST_SUITE_P(
    Dropped, DecodeNotification,
    testing::Values(
        // A field holding anything but a string or null.
        DecodeCase{R"({"title":5})", {}}, DecodeCase{R"({"Level":true})", {}}, DecodeCase{R"({"message":1.5})", {}},
        DecodeCase{R"({"title":{}})", {}}, DecodeCase{R"({"title":[]})", {}},
        DecodeCase{R"({"title":"a","TITLE":["b"]})", {}}, DecodeCase{"{\"me\xC5\xBFsage\":0}", {}},
        // Not an object.
        DecodeCase{"[]", {}}, DecodeCase{R"([{"title":"x"}])", {}}, DecodeCase{R"("text")", {}},
        DecodeCase{"5", {}}, DecodeCase{"true", {}},
        // Trailing data, or no JSON at all.
        DecodeCase{R"({"title":"a"} x)", {}}, DecodeCase{R"({"title":"a"}{})", {}}, DecodeCase{"null null", {}},
        DecodeCase{"", {}}, DecodeCase{"  ", {}}, DecodeCase{R"({"title":"a")", {}}, DecodeCase{"{'title':'a'}", {}},
        DecodeCase{"hello", {}}, DecodeCase{"/*c*/{}", {}}, DecodeCase{"\v{}", {}},
        DecodeCase{"\xEF\xBB\xBF{}", {}}, DecodeCase{"{\"title\":\"a\x01\"}", {}}, DecodeCase{R"({"title":"\x"})", {}}));

TEST(LevelKind, LowerCasedByUnicodeRules) {
  struct {
    std::string level;
    dialogKind kind;
  } cases[] = {
      {"error", dialogKind::error},          {"ERROR", dialogKind::error},
      {"Error", dialogKind::error},          {"warning", dialogKind::warning},
      {"WARNING", dialogKind::warning},      {"WARN\xC4\xB0NG", dialogKind::warning},  // U+0130 lowers to i
      {"warn\xC4\xB1ng", dialogKind::information},                                     // dotless i does not
      {"critical", dialogKind::information}, {"", dialogKind::information},
      {"error ", dialogKind::information},   {"err", dialogKind::information},
      {"\xEF\xBD\x85rror", dialogKind::information},  // FULLWIDTH e
      {"info", dialogKind::information},
  };
  for (const auto& c : cases) EXPECT_EQ(levelKind(c.level), c.kind) << c.level;
}

struct ShownBox {
  std::string title, message;
  dialogKind kind;
};

// handleSpecialFrame within this process, boxes captured.
class SpecialFrame : public testing::Test {
 protected:
  TempDir dir;
  std::string lock = dir.file("halvora.notify.lock");
  std::vector<ShownBox> shown;

  void deliver(std::uint8_t type, std::string_view payload) {
    handleSpecialFrame(type, bytes(payload), lock, [this](std::string_view t, std::string_view m, dialogKind k) {
      shown.push_back({std::string(t), std::string(m), k});
    });
  }
};

TEST_F(SpecialFrame, ShowsDecodedNotificationWithItsIcon) {
  deliver(1, R"({"level":"Warning","title":"T","message":"M"})");
  deliver(1, R"({"level":"critical","title":"T2","message":"M2"})");
  deliver(1, "{}");
  deliver(1, R"({"level":"ERROR","title":"Relay","message":"Session ends in 5 minutes"})");
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].title, "T");
  EXPECT_EQ(shown[0].message, "M");
  EXPECT_EQ(shown[0].kind, dialogKind::warning);
  EXPECT_EQ(shown[1].kind, dialogKind::information);
  EXPECT_EQ(shown[2].title, "");
  EXPECT_EQ(shown[2].message, "");
  EXPECT_EQ(shown[2].kind, dialogKind::information);
  EXPECT_EQ(shown[3].kind, dialogKind::error);
}

TEST_F(SpecialFrame, OtherTypesNeverTouchTheLockFile) {
  for (std::uint8_t type : {0, 2, 3, 255}) deliver(type, R"({"title":"T"})");
  EXPECT_TRUE(shown.empty());
  EXPECT_FALSE(fs::exists(lock));
}

TEST_F(SpecialFrame, MalformedPayloadTakesTheLockSilently) {
  deliver(1, "not json");
  EXPECT_TRUE(shown.empty());
  ASSERT_TRUE(fs::exists(lock));
  EXPECT_TRUE(heldElsewhere(lock)) << "the lock should be held";
  deliver(1, R"({"title":"later"})");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "later");
}

TEST_F(SpecialFrame, NotificationsOnThreadsOfTheirOwnAreAllShown) {
  // The tunnel hands every notification to a thread of its own; the process takes the lock once
  // and none of them may find it let go in between.
  std::mutex guard;
  int count = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      handleSpecialFrame(1, bytes(R"({"title":"T"})"), lock, [&](std::string_view, std::string_view, dialogKind) {
        std::lock_guard g(guard);
        ++count;
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count, 16);
}

// A lock file that cannot be used is treated as one held elsewhere: nothing is shown, and the
// reason is logged once, not for every notification.
TEST_F(SpecialFrame, UnusableLockFileShowsNothingAndIsLoggedOnce) {
  lock = dir.file("missing-dir/halvora.notify.lock");
  testing::internal::CaptureStderr();
  deliver(1, R"({"title":"T"})");
  deliver(1, R"({"title":"T"})");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("notifications are not shown: cannot open " + lock), std::string::npos) << log;
}

// The program's own entry: the lock file in the per-user temporary directory.
TEST(SpecialFrameDefaults, LockFileLivesInTheTemporaryDirectory) {
  TempDir dir;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(lockPath(), dir.file("halvora.notify.lock"));
  handleSpecialFrame(2, bytes(R"({"title":"T"})"));
  EXPECT_FALSE(fs::exists(dir.file("halvora.notify.lock")));
  handleSpecialFrame(1, bytes("[not shown]"));  // malformed: takes the lock, shows nothing
  EXPECT_TRUE(fs::exists(dir.file("halvora.notify.lock")));
  if (previous) {
    ::setenv("XDG_RUNTIME_DIR", previous->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(TryAcquireLockInProcess, HolderKeepsItsLockAndTheFile) {
  TempDir dir;
  std::string lock = dir.file("halvora.notify.lock");
  { std::ofstream(lock) << "left alone"; }
  ASSERT_TRUE(TryAcquireLock(lock));
  // Another handle, even in this process, conflicts; the holder itself keeps succeeding.
  EXPECT_TRUE(heldElsewhere(lock));
  EXPECT_TRUE(TryAcquireLock(lock));
  EXPECT_TRUE(heldElsewhere(lock));
  std::ifstream in(lock);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "left alone");
}

TEST(LockFile, CreatedPrivateAndReleasedOnClose) {
  TempDir dir;
  std::string lock = dir.file("halvora.notify.lock");
  auto first = platform::tryLockFile(lock);
  ASSERT_TRUE(first && *first != nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(heldElsewhere(lock));
  first->reset();
  auto again = platform::tryLockFile(lock);
  EXPECT_TRUE(again && *again != nullptr);
}

// What another user (or a mistake) may have left at the lock path: the program takes no lock
// there, follows no link, and changes nothing.
TEST(LockFile, RefusesAnythingButOurOwnRegularFile) {
  TempDir dir;
  std::string lock = dir.file("halvora.notify.lock");
  std::string target = dir.file("target");
  struct Plant {
    const char* what;
    std::function<void()> make;
    const char* reason;
  } plants[] = {
      {"link to our own file", [&] { std::ofstream(target) << "kept"; fs::create_symlink(target, lock); },
       "is a symbolic link"},
      {"dangling link", [&] { fs::create_symlink(target, lock); }, "is a symbolic link"},
      {"directory", [&] { fs::create_directory(lock); }, "cannot open"},
      {"named pipe", [&] { ::mkfifo(lock.c_str(), 0600); }, "is not a regular file"},
      {"file of another user", [&] {
         std::ofstream(lock) << "";
         if (::chown(lock.c_str(), 65534, 65534) != 0) std::abort();
       }, "belongs to another user"},
      // Whoever may write to it may open it and take the lock before us.
      {"our file, writable by everyone", [&] {
         std::ofstream(lock) << "";
         ::chmod(lock.c_str(), 0666);
       }, "other users may write to"},
      {"our file, writable by a group of other users", [&] {
         std::ofstream(lock) << "";
         if (::chown(lock.c_str(), ::geteuid(), 65534) != 0) std::abort();
         ::chmod(lock.c_str(), 0660);
       }, "other users may write to"},
  };
  for (const auto& p : plants) {
    bool chowns = std::string_view(p.what) == "file of another user" ||
                  std::string_view(p.what) == "our file, writable by a group of other users";
    if (chowns && ::geteuid() != 0) continue;  // needs chown
    SCOPED_TRACE(p.what);
    fs::remove_all(lock);
    fs::remove_all(target);
    p.make();
    auto taken = platform::tryLockFile(lock);
    ASSERT_FALSE(taken.has_value());
    EXPECT_NE(taken.error().message.find(p.reason), std::string::npos) << taken.error().message;
    EXPECT_FALSE(TryAcquireLock(lock));
    if (std::string_view(p.what) == "dangling link") {
      EXPECT_FALSE(fs::exists(target)) << "the link was followed";
    }
    if (std::string_view(p.what) == "link to our own file") {
      std::ifstream in(target);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "kept");
    }
  }
}

// Without a directory only this user can write to, there is no lock file: nothing is shown, and
// that is logged once. Played by a child running as nobody, without XDG_RUNTIME_DIR, whose home is
// a directory every user may write to: another user could swap what it makes there.
TEST(SpecialFrameDefaults, NoPerUserDirectoryShowsNothingAndIsLoggedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 0777), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDERR_FILENO);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("HOME", shared.path().c_str(), 1);
    ::setenv("TMPDIR", "/tmp", 1);  // shared: never used
    bool noPath = !lockPath().has_value();
    handleSpecialFrame(1, bytes(note));
    handleSpecialFrame(1, bytes(note));
    ::_exit(noPath ? 0 : 1);
  }
  ::close(out[1]);
  std::string log;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) log.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a lock path was found: " << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("notifications are not shown: no per-user directory"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(shared.path() + "/.local")) << "made a directory where others may write";
}

// Without XDG_RUNTIME_DIR the lock lives under the user's home, in a directory made private, and
// never in a name of its own in /tmp, which another user could take first.
TEST(SpecialFrameDefaults, WithoutRuntimeDirectoryTheLockLivesUnderTheHome) {
  struct Case {
    const char* what;
    bool stateHome;  // XDG_STATE_HOME set, or the home's .local/state used
  };
  for (const Case c : {Case{"under XDG_STATE_HOME", true}, Case{"under ~/.local/state", false}}) {
    SCOPED_TRACE(c.what);
    TempDir home;
    std::string base = c.stateHome ? home.file("state") : home.file(".local/state");
    auto saved = [](const char* name) {
      const char* value = std::getenv(name);
      return value ? std::optional<std::string>(value) : std::nullopt;
    };
    auto runtime = saved("XDG_RUNTIME_DIR"), state = saved("XDG_STATE_HOME"), homeVar = saved("HOME");
    ::unsetenv("XDG_RUNTIME_DIR");
    if (c.stateHome) {
      ::setenv("XDG_STATE_HOME", base.c_str(), 1);
    } else {
      ::unsetenv("XDG_STATE_HOME");
    }
    ::setenv("HOME", home.path().c_str(), 1);
    auto path = lockPath();
    auto restore = [](const char* name, const std::optional<std::string>& value) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    };
    restore("XDG_RUNTIME_DIR", runtime);
    restore("XDG_STATE_HOME", state);
    restore("HOME", homeVar);
    ASSERT_TRUE(path.has_value()) << path.error().message;
    EXPECT_EQ(*path, base + "/hv-handler/halvora.notify.lock");
    struct stat st {};
    ASSERT_EQ(::lstat((base + "/hv-handler").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

// The queue in front of the boxes: a few open at once, a bounded number waiting, the rest dropped
// with one line per burst; a thread that cannot be started costs nothing but a line.
class Queue : public testing::Test {
 protected:
  static constexpr std::size_t maxOpen = 3, maxWaiting = 4;

  void show(std::span<const std::uint8_t>) {
    std::unique_lock lock(mutex);
    ++open;
    mostOpen = std::max(mostOpen, open);
    ++shown;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --open;
    changed.notify_all();
  }

  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), done);
  }

  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t open = 0, mostOpen = 0, shown = 0;
  bool released = false;
};

TEST_F(Queue, BoundsTheBoxesOpenAndTheNotificationsWaiting) {
  NotificationQueue queue([this](std::span<const std::uint8_t> payload) { show(payload); }, maxOpen, maxWaiting);
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i < maxOpen; ++i) queue.post(relay::notificationFrame, bytes(note));
  ASSERT_TRUE(waitUntil([&] { return open == maxOpen; }));
  for (int i = 0; i < 300; ++i) queue.post(relay::notificationFrame, bytes(note));
  release();
  ASSERT_TRUE(waitUntil([&] { return shown == maxOpen + maxWaiting && open == 0; }));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mostOpen, maxOpen);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("dropping them"), std::string::npos) << log;
}

TEST_F(Queue, OtherFrameTypesStartNoThread) {
  std::atomic<int> started{0};
  ThreadGroup threads;
  NotificationQueue queue([this](std::span<const std::uint8_t> payload) { show(payload); }, maxOpen, maxWaiting,
                          [&](std::function<void()> work) {
                            ++started;
                            return threads.start(std::move(work));
                          });
  for (std::uint8_t type : {0, 2, 7, 255}) queue.post(type, bytes(note));
  EXPECT_EQ(started.load(), 0);
  release();
}

TEST_F(Queue, AThreadThatCannotStartKeepsTheNotificationForTheNextOne) {
  std::atomic<bool> outOfThreads{true};
  ThreadGroup threads;
  NotificationQueue queue([this](std::span<const std::uint8_t> payload) { show(payload); }, maxOpen, maxWaiting,
                          [&](std::function<void()> work) -> Result<> {
                            if (outOfThreads) return fail("Resource temporarily unavailable");
                            return threads.start(std::move(work));
                          });
  release();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(queue.post(relay::notificationFrame, bytes(note)));
  outOfThreads = false;
  queue.post(relay::notificationFrame, bytes(note));
  // Those that waited are shown along with the one whose thread started.
  EXPECT_TRUE(waitUntil([&] { return shown == 4; })) << shown;
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("cannot start a thread to show notifications"), std::string::npos) << log;
}

// A handler process of its own, made by fork: it handles the frames it is sent and answers
// whether a box was shown, holding whatever lock it took until it is told to end.
class HandlerProcess {
 public:
  explicit HandlerProcess(const std::string& lockFile) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      serve(down[0], up[1], lockFile);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~HandlerProcess() { end(); }

  // Sends a frame without waiting for the answer.
  void send(std::uint8_t type, std::string_view payload) {
    std::string message(1, 'f');
    message += static_cast<char>(type);
    std::uint32_t size = static_cast<std::uint32_t>(payload.size());
    message.append(reinterpret_cast<const char*>(&size), sizeof size);
    message += payload;
    writeAll(to_, message);
  }
  // "shown" or "dropped" for the frame sent before.
  std::string answer() {
    char c = 0;
    if (::read(from_, &c, 1) != 1) return "no answer";
    return c == 'S' ? "shown" : "dropped";
  }
  std::string deliver(std::uint8_t type, std::string_view payload) {
    send(type, payload);
    return answer();
  }
  // The process ends, and its lock with it.
  void end() {
    if (pid_ <= 0) return;
    writeAll(to_, "q");
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(to_);
    ::close(from_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;

  static void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  static bool readAll(int fd, char* out, std::size_t size) {
    while (size > 0) {
      ssize_t n = ::read(fd, out, size);
      if (n <= 0) return false;
      out += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  static void serve(int in, int out, const std::string& lockFile) {
    for (;;) {
      char command = 0;
      if (!readAll(in, &command, 1) || command != 'f') return;
      char type = 0;
      std::uint32_t size = 0;
      if (!readAll(in, &type, 1) || !readAll(in, reinterpret_cast<char*>(&size), sizeof size)) return;
      std::string payload(size, '\0');
      if (!readAll(in, payload.data(), size)) return;
      bool shown = false;
      handleSpecialFrame(static_cast<std::uint8_t>(type), bytes(payload), lockFile,
                         [&](std::string_view, std::string_view, dialogKind) { shown = true; });
      writeAll(out, shown ? "S" : "D");
    }
  }
};

TEST(NotifyAcrossProcesses, OfTwoWithoutHolderExactlyOneShows) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    std::string lock = dir.file("halvora.notify.lock");
    HandlerProcess a(lock), b(lock);
    a.send(1, note);
    b.send(1, note);
    std::vector<std::string> answers{a.answer(), b.answer()};
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"dropped", "shown"})) << "round " << round;
  }
}

TEST(NotifyAcrossProcesses, HolderShowsItsLaterNotesOthersDropTheirs) {
  TempDir dir;
  std::string lock = dir.file("halvora.notify.lock");
  HandlerProcess holder(lock), other(lock);
  // A payload that does not decode still makes its receiver the holder.
  EXPECT_EQ(holder.deliver(1, "{broken"), "dropped");
  EXPECT_EQ(other.deliver(1, note), "dropped");
  EXPECT_EQ(holder.deliver(1, note), "shown");
  EXPECT_EQ(holder.deliver(1, note), "shown");
  EXPECT_EQ(other.deliver(1, note), "dropped");
  EXPECT_EQ(holder.deliver(1, note), "shown");
  // Once the holder has ended, the next receiver takes over.
  holder.end();
  EXPECT_EQ(other.deliver(1, note), "shown");
  EXPECT_EQ(other.deliver(1, note), "shown");
}

TEST(NotifyAcrossProcesses, OtherFrameTypesTakeNoLock) {
  TempDir dir;
  std::string lock = dir.file("halvora.notify.lock");
  HandlerProcess first(lock), second(lock);
  EXPECT_EQ(first.deliver(2, note), "dropped");
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_EQ(second.deliver(1, note), "shown");
  EXPECT_EQ(first.deliver(1, note), "dropped");
}

}  // namespace
}  // namespace hv::notify
