#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/spawn.hpp"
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

Result<pid_t> spawn(const std::string& path, std::string_view program, std::span<const std::string> args) {
  std::vector<std::string> words;
  words.emplace_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // Relay sockets, listeners and the notification lock stay ours: a client that inherited them
  // would keep the relay connection or the lock alive after this process ends.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  sigset_t noSignals;
  sigemptyset(&noSignals);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  // Network code may ignore SIGPIPE; the client should not inherit that.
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

}  // namespace posix

Result<> startProcess(std::string_view program, std::span<const std::string> args) {
  auto path = posix::findExecutable(program);
  if (!path) return std::unexpected(path.error());
  auto pid = posix::spawn(*path, program, args);
  if (!pid) return std::unexpected(pid.error());
  // Nobody waits for the client; this thread only collects its exit so that no zombie stays.
  std::thread([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Result<> openWithDesktop(const std::string& url) {
  std::array<std::string, 1> args{url};
  return startProcess("xdg-open", args);
}

std::string_view remoteDesktopClient() { return "xfreerdp"; }

}  // namespace hv::platform
