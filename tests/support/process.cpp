/*
 * Starts test programs with fork and execve, each child with an adjusted environment and in a
 * process group of its own, and reports an exec or chdir failure back through a close-on-exec pipe
 * before any caller gets a pid. run() then polls both output pipes until both close, reaping the
 * child on the way and killing its whole group at the limit. Child hands standard output to a
 * reader thread that splits it into lines under a mutex and wakes waitForLine() through a
 * condition variable. waitExit() and stop() reap the pid once and keep the status, and the
 * destructor stops a running child before joining the reader.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace hv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends are close-on-exec, so a child keeps only the copies that dup2 puts on descriptors 0 to
// 2; closeFd sets each end to -1, so the destructor after closeWrite() does not close it twice.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() { closeBoth(); }
  void closeRead() { closeFd(read); }
  void closeWrite() { closeFd(write); }
  void closeBoth() { closeRead(), closeWrite(); }
  static void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Starts from this process's environ, split at the first '=', where the first entry of a repeated
// name wins. Names in `unset` are removed before `set` is applied, so a name in both ends up set.
// With pathFirst {"/a", "/b"} and PATH "/usr/bin" the child's PATH is "/a:/b:/usr/bin"; with no
// PATH the tail is "/usr/bin:/bin".
std::map<std::string, std::string> childEnvironment(const Environment& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& name : env.unset) vars.erase(name);
  for (const auto& [name, value] : env.set) vars[name] = value;
  if (!env.pathFirst.empty()) {
    std::string path;
    for (const auto& dir : env.pathFirst) path += dir + ":";
    vars["PATH"] = path + (vars.contains("PATH") ? vars["PATH"] : "/usr/bin:/bin");
  }
  return vars;
}

// A name with a slash is used as given; otherwise each PATH entry is tried in order for an
// executable file. With no match the bare name comes back, and execve then resolves it against the
// child's working directory.
std::string locate(const std::string& program, const std::map<std::string, std::string>& vars) {
  if (program.find('/') != std::string::npos) return program;
  auto path = vars.find("PATH");
  // Both arms as views: mixed with a std::string the literal would make a temporary to point into.
  std::string_view dirs = path == vars.end() ? std::string_view("/usr/bin:/bin") : std::string_view(path->second);
  while (true) {
    auto colon = dirs.find(':');
    std::string candidate = std::string(dirs.substr(0, colon)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return program;
    dirs.remove_prefix(colon + 1);
  }
}

// On failure pid stays -1 and error holds the reason.
struct Spawned {
  pid_t pid = -1;
  std::string error;
};

// fork and exec with the child's standard streams on the given descriptors (-1: /dev/null), in a
// process group of its own. An exec failure comes back through a close-on-exec pipe.
Spawned spawn(const std::string& program, const std::vector<std::string>& args, const Environment& env,
              int out, int err, bool endWithParent) {
  // Environment strings and argv are all built before fork, so the child allocates nothing between
  // fork and exec.
  auto vars = childEnvironment(env);
  std::string path = locate(program, vars);
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : vars) envStrings.push_back(name + "=" + value);
  // argv[0] is the program as the caller named it, not the path that locate() found.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe status;
  // Taken before fork so the child can tell whether its parent is still this process.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return {-1, std::string("fork: ") + std::strerror(errno)};
  // Parent and child both call setpgid, so the group exists whichever of them runs first.
  if (pid == 0) {
    ::setpgid(0, 0);
    // As a desktop starts a program: SIGPIPE at its default, whatever this test process does with it.
    ::signal(SIGPIPE, SIG_DFL);
    // A parent that died before prctl took effect would never send the signal, so the child ends
    // at once when its parent has already changed.
    if (endWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
    }
    // /dev/null serves as standard input and as the default for the other two; the copies dup2
    // makes are not close-on-exec, so the pipe write ends survive exec as descriptors 1 and 2.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(err >= 0 ? err : null, 2);
    // A chdir failure is reported like an exec failure: its errno goes down the status pipe and
    // the child exits with 127.
    if (!env.workingDir.empty() && ::chdir(env.workingDir.c_str()) != 0) {
      int e = errno;
      (void)!::write(status.write, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(path.c_str(), argv.data(), envp.data());
    // execve returns only on failure.
    int e = errno;
    (void)!::write(status.write, &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Without this close the read below would never see end-of-file after a successful exec, which
  // closes the child's copy.
  status.closeWrite();
  int childErrno = 0;
  ssize_t n;
  // Blocks until exec succeeds (end-of-file, n == 0) or the child writes its errno.
  do n = ::read(status.read, &childErrno, sizeof childErrno);
  while (n < 0 && errno == EINTR);
  // The failed child is reaped here, so no zombie is left and the caller sees only the error text.
  if (n == sizeof childErrno) {
    ::waitpid(pid, nullptr, 0);
    return {-1, "cannot run " + path + ": " + std::strerror(childErrno)};
  }
  return {pid, {}};
}

// Shell-style status: SIGKILL (9) gives 137; a status that is neither an exit nor a signal gives
// -1.
int exitStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Retries waitpid on EINTR. Returns the status once the child has ended, nothing while a
// non-blocking call finds it still running, and -1 when waitpid fails.
std::optional<int> reap(pid_t pid, bool block) {
  int raw = 0;
  pid_t done;
  do done = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
  while (done < 0 && errno == EINTR);
  if (done == pid) return exitStatus(raw);
  if (done < 0) return -1;  // not our child any more: nothing left to wait for
  return std::nullopt;
}

// Builds the command line for failure messages, with each argument in single quotes.
std::string describe(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const auto& a : args) text += " '" + a + "'";
  return text;
}

}  // namespace

// The child is told to end if this process dies, and its stdout and stderr each go to a pipe of
// their own.
RunResult run(const std::string& program, const std::vector<std::string>& args, const Environment& env,
              std::chrono::milliseconds limit) {
  RunResult result;
  Pipe out, err;
  Spawned child = spawn(program, args, env, out.write, err.write, true);
  // The parent's write ends must go, or neither pipe would ever reach end-of-file.
  out.closeWrite();
  err.closeWrite();
  // A failed start is a test failure; the result keeps status -1 and empty output.
  if (child.pid < 0) {
    ADD_FAILURE() << child.error;
    return result;
  }

  auto deadline = Clock::now() + limit;
  std::optional<Clock::time_point> drainUntil;  // once the child is gone, its descendants may hold the pipes
  std::string* sinks[] = {&result.out, &result.err};
  int* fds[] = {&out.read, &err.read};
  char buffer[65536];
  // Runs until both pipes reach end-of-file, or until the drain window after the child's exit runs
  // out.
  while (out.read >= 0 || err.read >= 0) {
    // The limit counts only until the child is reaped; after that only the drain window applies.
    // The negative pid kills the whole group.
    if (!result.timedOut && !drainUntil && Clock::now() >= deadline) {
      ::kill(-child.pid, SIGKILL);
      result.timedOut = true;
      ADD_FAILURE() << describe(program, args) << " did not end within " << limit.count() << " ms";
    }
    if (!drainUntil) {
      // Non-blocking reap on every turn; once the child is gone, descendants holding its pipes get
      // one more second.
      if (auto status = reap(child.pid, false)) {
        result.status = *status;
        drainUntil = Clock::now() + 1s;
      }
    } else if (Clock::now() >= *drainUntil) {
      break;
    }
    // Only open descriptors are polled. The 10 ms timeout brings the loop back to check the limit
    // and the child, and an error or timeout simply loops.
    pollfd polls[2];
    int count = 0;
    for (int i = 0; i < 2; ++i) {
      if (*fds[i] >= 0) polls[count++] = {*fds[i], POLLIN, 0};
    }
    if (::poll(polls, count, 10) <= 0) continue;
    for (int p = 0; p < count; ++p) {
      if (!(polls[p].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Maps the ready descriptor back to its sink: index 0 for stdout, 1 for stderr.
      int i = polls[p].fd == out.read ? 0 : 1;
      // One read for each ready descriptor. A hang-up with no data reads 0 and closes that side,
      // as does any error other than EINTR.
      ssize_t n = ::read(*fds[i], buffer, sizeof buffer);
      if (n > 0) sinks[i]->append(buffer, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) Pipe::closeFd(*fds[i]);
    }
  }
  // A child that closed both streams may still be running: it gets the rest of its time.
  while (!drainUntil) {
    // A child already killed for its time is only waited for: its failure is reported once.
    if (auto status = reap(child.pid, result.timedOut)) {
      result.status = *status;
      break;
    }
    // The limit still applies to a child that closed its streams; after SIGKILL the reap blocks,
    // since the child must end.
    if (Clock::now() >= deadline) {
      ::kill(-child.pid, SIGKILL);
      result.timedOut = true;
      ADD_FAILURE() << describe(program, args) << " did not end within " << limit.count() << " ms";
      result.status = reap(child.pid, true).value_or(-1);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Run again after the child is reaped, to reach any descendants left in its group.
  if (result.timedOut) ::kill(-child.pid, SIGKILL);
  return result;
}

// The reader ends only when the output pipe closes, so a child with no status is stopped first and
// the join cannot hang on it.
Child::~Child() {
  if (pid_ > 0 && !status_) stop();
  if (reader_.joinable()) reader_.join();
}

// The stderr file is opened for appending, created with mode 0644 if needed and close-on-exec, so
// only the child's dup2 copy outlives exec. The parent closes its own copy after the spawn
// whatever the result; without a file the child shares this process's standard error.
bool Child::start(const std::string& program, const std::vector<std::string>& args, const Environment& env,
                  const std::string& stderrFile) {
  int err = -1;
  if (!stderrFile.empty()) {
    err = ::open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err < 0) {
      error_ = "cannot open " + stderrFile + ": " + std::strerror(errno);
      return false;
    }
  }
  bool started = startWithStderr(program, args, env, err >= 0 ? err : STDERR_FILENO);
  if (err >= 0) ::close(err);
  return started;
}

// spawn only duplicates stderrFd into the child, so the caller still owns and closes it.
bool Child::startWithStderr(const std::string& program, const std::vector<std::string>& args,
                            const Environment& env, int stderrFd) {
  Pipe out;
  Spawned child = spawn(program, args, env, out.write, stderrFd, true);
  out.closeWrite();
  if (child.pid < 0) {
    error_ = child.error;
    return false;
  }
  pid_ = child.pid;
  int fd = out.read;
  // Set to -1 so Pipe's destructor does not close the descriptor the reader thread is using.
  out.read = -1;  // the reader owns it now
  // The thread captures `this`; the destructor and stop() join it before the object goes away.
  reader_ = std::thread([this, fd] { readOutput(fd); });
  return true;
}

// Bytes collect in `partial`, and each complete line moves into lines_ under the lock, with
// waiters woken after every read. The '\n' is dropped and a '\r' kept; reads of "ab\ncd" then
// "e\n" give "ab" and "cde". At end-of-file an unterminated tail becomes the last line, and
// outputEnded_ stops further waiting.
void Child::readOutput(int fd) {
  std::string partial;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buffer, static_cast<std::size_t>(n));
    std::lock_guard lock(mutex_);
    for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  outputEnded_ = true;
  changed_.notify_all();
}

// `next` survives each wait, so every line is matched only once. Returns nothing when the output
// has ended without a match, or when the deadline passes with no new line left to check. A line
// that arrives just as the wait times out is still checked once.
std::optional<std::string> Child::waitForLine(const std::function<bool(std::string_view)>& match,
                                              std::chrono::milliseconds limit, std::size_t from,
                                              std::size_t* at) {
  auto deadline = Clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (std::size_t next = from;; ) {
    for (; next < lines_.size(); ++next) {
      if (match(lines_[next])) {
        if (at) *at = next;
        return lines_[next];
      }
    }
    if (outputEnded_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && next == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::vector<std::string> Child::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// A status already reaped is returned again, since a pid can be waited for only once; with no
// started child the result is nothing. The first reap comes before the deadline check, so a limit
// of 0 still checks once.
std::optional<int> Child::waitExit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + limit;
  while (!(status_ = reap(pid_, false))) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

// Both signals go to the whole group. waitExit gives the grace period, and after SIGKILL the reap
// blocks. Returns -1 when nothing was started.
int Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    if (!waitExit(grace)) {
      ::kill(-pid_, SIGKILL);
      status_ = reap(pid_, true);
    }
  }
  if (reader_.joinable()) reader_.join();
  return status_.value_or(-1);
}

// mkdtemp replaces the trailing XXXXXX in place and creates the directory; a failure throws, so a
// TempDir always has a path.
TempDir::TempDir(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = pattern;
}

// The error code keeps the destructor from throwing when removal fails.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void writeScript(const std::string& path, std::string_view text) {
  {
    // Binary mode writes the text byte for byte; the inner scope closes the file before chmod.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), 0755);
}

}  // namespace hv::test
