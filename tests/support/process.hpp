#pragma once
// Running the built programs from tests: one-shot runs with a time limit, and long-running
// children whose standard output is read line by line.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hv::test {

using namespace std::chrono_literals;

// How a child sees the world: this process's environment with these changes.
struct Environment {
  std::map<std::string, std::string> set;  // added or replaced
  std::vector<std::string> unset;          // removed (DISPLAY, WAYLAND_DISPLAY, ...)
  std::vector<std::string> pathFirst;      // directories put before PATH's own
  std::string workingDir;                  // empty: this process's
};

struct RunResult {
  int status = -1;         // exit status; 128 + signal number when killed by a signal
  bool timedOut = false;   // killed for running past the limit (the test has already failed)
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs `program` with `args` to its end and captures both output streams. A run past `limit` is
// killed, with its whole process group, and reported as a test failure.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const Environment& env = {}, std::chrono::milliseconds limit = 30s);

// A child that runs until stopped: its standard output is collected line by line in the
// background, its standard error goes to this process's (or to a file).
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts the child in a process group of its own; it is told to end (SIGTERM) if this process
  // dies first. False, with the reason in `error`, when it could not be started.
  bool start(const std::string& program, const std::vector<std::string>& args, const Environment& env = {},
             const std::string& stderrFile = {});
  // As start, with the child's standard error on `stderrFd` (a pipe, say), which stays the caller's.
  bool startWithStderr(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                       int stderrFd);

  // The first line, at or after line number `from`, for which `match` holds, waiting up to
  // `limit` for it. Its number is stored in `*at` when given.
  std::optional<std::string> waitForLine(const std::function<bool(std::string_view)>& match,
                                         std::chrono::milliseconds limit, std::size_t from = 0,
                                         std::size_t* at = nullptr);

  // Every line read so far.
  std::vector<std::string> lines() const;

  // Waits up to `limit` for the child to exit by itself; its exit status, or nothing.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

  // SIGTERM, then SIGKILL after `grace`, to the child's group; returns the exit status.
  int stop(std::chrono::milliseconds grace = 5s);

  bool running() const { return pid_ > 0 && !status_; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

 private:
  void readOutput(int fd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string error_;
  std::thread reader_;
  // The lines the reader thread has collected, and whether the child's output has ended.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool outputEnded_ = false;
};

// A fresh directory under the system's temporary directory, removed with everything in it when
// the object goes away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "hv-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable script (mode 0755) to `path`.
void writeScript(const std::string& path, std::string_view text);

}  // namespace hv::test
