#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_group.hpp"
#include "platform/linux/file_descriptor.hpp"
#include "platform/last_line.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/poll_timeout.hpp"
#include "platform/system.hpp"

extern char** environ;

namespace hv::platform {

namespace posix {

namespace {

Error startError(std::string_view program, std::string_view reason) {
  return Error{"start \"" + std::string(program) + "\": " + std::string(reason)};
}

std::optional<struct stat> executableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return st;
}

}  // namespace

Result<std::string> findExecutable(std::string_view program) {
  std::string name(program);
  if (name.empty()) return std::unexpected(startError(program, "no program name"));
  if (name.find('/') != std::string::npos) {
    if (executableFile(name)) return name;
    return std::unexpected(startError(program, "not an executable file"));
  }

  // A program planted in whatever directory the user happens to be in must not run in place of
  // the one the search path names.
  std::optional<struct stat> relativeHit;
  std::string path = environmentVariable("PATH").value_or("");
  for (std::size_t start = 0; !path.empty() && start <= path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    auto hit = executableFile(candidate);
    if (!hit) continue;
    if (dir.front() != '/') {
      if (!relativeHit) relativeHit = hit;
      continue;
    }
    if (!relativeHit || (relativeHit->st_dev == hit->st_dev && relativeHit->st_ino == hit->st_ino)) {
      return candidate;
    }
    return std::unexpected(startError(program, "executable found in the current directory ahead of the search path"));
  }
  if (relativeHit) return std::unexpected(startError(program, "executable found only in the current directory"));
  return std::unexpected(startError(program, "executable file not found on the search path"));
}

Result<pid_t> spawn(const std::string& path, std::string_view program, std::span<const std::string> args,
                    ChildOutput output, ChildGroup group) {
  std::vector<std::string> words;
  words.emplace_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  for (auto [target, source] : {std::pair{STDOUT_FILENO, output.out}, std::pair{STDERR_FILENO, output.err}}) {
    if (source < 0) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, source, target);
    }
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (group == ChildGroup::own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  // Relay sockets, listeners and the notification lock stay ours: a client that inherited them
  // would keep the relay connection or the lock alive after this process ends.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  sigset_t noSignals;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  // This process ignores SIGPIPE, and an ignored signal stays ignored across exec: a client, box
  // program or query gets the default back, as when the desktop starts it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, flags);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(startError(program, std::generic_category().message(rc)));
  return pid;
}

Result<ChildAnswer> runForAnswer(const std::string& path, std::string_view program, std::span<const std::string> args,
                                 std::chrono::steady_clock::time_point deadline, std::size_t limit,
                                 const std::function<bool(std::string_view)>& whole) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return std::unexpected(startError(program, "cannot make a pipe: " + std::generic_category().message(errno)));
  }
  FileDescriptor readEnd(ends[0]);
  // Our copy of the writing end goes at once, so the output ends when the child's does.
  auto pid = [&] {
    FileDescriptor writeEnd(ends[1]);
    return spawn(path, program, args, {.out = writeEnd.get()}, ChildGroup::own);
  }();
  if (!pid) return std::unexpected(pid.error());
  // Through the system call: glibc 2.36 declares its wrapper without C linkage for C++.
  FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

  // Waits for `fd` to become readable; false once the deadline has passed.
  auto readable = [&](int fd) {
    for (;;) {
      auto timeout = pollTimeout(deadline);
      if (!timeout) return false;
      pollfd watched{fd, POLLIN, 0};
      int ready = ::poll(&watched, 1, *timeout);
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0;
    }
  };
  ChildAnswer answer;
  char buffer[4096];
  while (!answer.whole && readable(readEnd.get())) {
    ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      answer.whole = true;
      break;
    }
    // An answer past its limit is no answer: the child is stopped like one that overran its time.
    if (answer.text.size() + static_cast<std::size_t>(n) > limit) {
      answer.tooLong = true;
      break;
    }
    answer.text.append(buffer, static_cast<std::size_t>(n));
    if (whole && whole(answer.text)) answer.whole = true;
  }
  // A child that has said all it will say still gets until the deadline to end; without a pidfd
  // (kernels before 5.3) it is taken at its word.
  bool mayEnd = answer.whole && (!ended.valid() || readable(ended.get()));
  if (!mayEnd) ::kill(-*pid, SIGKILL);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return answer;
  }
  answer.exited = WIFEXITED(status);
  if (answer.exited) answer.status = WEXITSTATUS(status);
  return answer;
}

}  // namespace posix

Result<> startProcess(std::string_view program, std::span<const std::string> args) {
  auto path = posix::findExecutable(program);
  if (!path) return std::unexpected(path.error());
  auto pid = posix::spawn(*path, program, args);
  if (!pid) return std::unexpected(pid.error());
  // Nobody waits for the client; a thread only collects its exit so that no zombie stays. Those
  // threads belong to the process, as the clients outlive the link that started them.
  static ThreadGroup reapers;
  auto started = reapers.start([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  });
  // Without a thread the client runs all the same; only its exit is left to the system.
  (void)started;
  return {};
}

namespace {


class PosixWatchedChild final : public WatchedChild {
 public:
  PosixWatchedChild(pid_t pid, FileDescriptor errors, FileDescriptor ended, FileDescriptor stop)
      : pid_(pid), errors_(std::move(errors)), ended_(std::move(ended)), stop_(std::move(stop)) {}

  std::optional<ChildEnd> waitForEnd() override {
    LastLine lines;
    bool errorsOpen = true;
    char buffer[4096];
    for (;;) {
      std::array<pollfd, 3> watched{{{stop_.get(), POLLIN, 0},
                                     {ended_.valid() ? ended_.get() : -1, POLLIN, 0},
                                     {errorsOpen ? errors_.get() : -1, POLLIN, 0}}};
      if (::poll(watched.data(), watched.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (watched[0].revents != 0) return std::nullopt;
      if (watched[2].revents != 0) {
        ssize_t n = ::read(errors_.get(), buffer, sizeof buffer);
        if (n > 0) {
          lines.add({buffer, static_cast<std::size_t>(n)});
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          errorsOpen = false;
        }
      }
      bool ended = ended_.valid() ? watched[1].revents != 0 : !errorsOpen;
      if (!ended) continue;
      // What it wrote just before it ended is still in the pipe; a descendant that kept the pipe
      // open must not hold us here, so only what is already there is read.
      while (errorsOpen) {
        ssize_t n = ::read(errors_.get(), buffer, sizeof buffer);
        if (n > 0) {
          lines.add({buffer, static_cast<std::size_t>(n)});
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          errorsOpen = false;
        }
      }
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
      }
      // A signal is told apart from an exit status: 128 + 15, say, is also one of xfreerdp's own.
      return ChildEnd{.status = WIFEXITED(status) ? WEXITSTATUS(status) : 0,
                      .signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0,
                      .lastErrorLine = lines.take()};
    }
  }

  void stopWatching() override {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stop_.get(), &one, sizeof one);
  }

 private:
  pid_t pid_;
  FileDescriptor errors_;
  FileDescriptor ended_;  // readable once the child has ended; invalid on kernels without pidfds
  FileDescriptor stop_;
};

}  // namespace

Result<std::unique_ptr<WatchedChild>> startWatchedProcess(std::string_view program, std::span<const std::string> args) {
  auto path = posix::findExecutable(program);
  if (!path) return std::unexpected(path.error());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return fail("start \"" + std::string(program) + "\": cannot make a pipe: " + std::generic_category().message(errno));
  }
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);
  FileDescriptor stop(::eventfd(0, EFD_CLOEXEC));
  if (!stop.valid()) {
    return fail("start \"" + std::string(program) + "\": cannot make an event: " + std::generic_category().message(errno));
  }
  // Reads after the child's end take only what is already there.
  ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
  auto pid = posix::spawn(*path, program, args, {.err = writeEnd.get()});
  if (!pid) return std::unexpected(pid.error());
  // Through the system call: glibc 2.36 declares its wrapper without C linkage for C++.
  FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  return std::make_unique<PosixWatchedChild>(*pid, std::move(readEnd), std::move(ended), std::move(stop));
}

Result<> openWithDesktop(const std::string& url) {
  std::array<std::string, 1> args{url};
  return startProcess("xdg-open", args);
}

std::string_view remoteDesktopClient() { return "xfreerdp"; }

bool desktopHandlesScheme(std::string_view scheme) {
  // The desktop's own answer, as xdg-open would find it: the desktop file of the default handler,
  // or nothing. A query that hangs counts as no handler.
  auto path = posix::findExecutable("xdg-mime");
  if (!path) return false;
  std::array<std::string, 3> args{"query", "default", "x-scheme-handler/" + std::string(scheme)};
  auto answer = posix::runForAnswer(*path, "xdg-mime", args, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                    4096);
  if (!answer) return false;
  bool hasText = answer->text.find_first_not_of(" \t\r\n") != std::string::npos;
  return answer->whole && answer->exited && answer->status == 0 && hasText;
}

bool desktopOpensRemoteDesktopAddresses() { return desktopHandlesScheme("rdp"); }

}  // namespace hv::platform
