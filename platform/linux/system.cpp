#include "platform/system.hpp"
#include "platform/boot_clock.hpp"

#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <time.h>

#include "platform/linux/ownership.hpp"
#include "platform/linux/startup/arguments.hpp"

namespace hv::platform {

void exitProcess(int status) { std::_Exit(status); }

void writeStderr(std::string_view text) {
  // One write per line keeps lines whole when several threads log at once.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

namespace {

// A directory this user alone may write to: owned by us, with no write permission for anyone else.
bool ownPrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A directory that holds ours: owned by us or by root, and closed to writes of other users, the
// other members of its group among them, so none of them can move or replace what we make in it.
bool safeParent(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && closedToOtherWriters(st);
}

// Makes `path` when missing. One that is there already may have been made by someone else first:
// either way it must be safe to hold ours.
Result<> makeSafeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("no per-user directory: cannot make " + path + ": " + std::strerror(errno));
  }
  if (!safeParent(path)) return fail("no per-user directory: other users may write to " + path);
  return {};
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The user's home: $HOME, else the user database's entry.
std::optional<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return withoutTrailingSlashes(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return withoutTrailingSlashes(found->pw_dir);
}

Result<std::string> stateDirectory() {
  std::string base;
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && *state == '/') {
    base = withoutTrailingSlashes(state);
  } else {
    auto home = homeDirectory();
    if (!home) return fail("no per-user directory: the home directory is unknown");
    if (!safeParent(*home)) return fail("no per-user directory: other users may write to " + *home);
    if (auto made = makeSafeDirectory(*home + "/.local"); !made) return std::unexpected(made.error());
    base = *home + "/.local/state";
  }
  if (auto made = makeSafeDirectory(base); !made) return std::unexpected(made.error());
  std::string path = base + "/hv-handler";
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("no per-user directory: cannot make " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !ownPrivateDirectory(st) || (st.st_mode & 077) != 0) {
    return fail("no per-user directory: " + path + " is not a private directory of this user");
  }
  return path;
}

}  // namespace

Result<std::string> tempDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    std::string path = withoutTrailingSlashes(runtime);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && ownPrivateDirectory(st)) return path;
  }
  // Never a name of its own in a shared directory such as /tmp: another user could take that name
  // first. The home is the user's alone, and the same for all of the user's processes.
  return stateDirectory();
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '/';
  path += name;
  return path;
}

void prepareProcess() {
  ::mallopt(M_ARENA_MAX, 1);
  // A write to a pipe or socket whose reader has gone fails like any other write instead of ending
  // the process: standard error may be a pipe whose reader has gone, and another user's refused
  // connection makes us log at any moment of a session. Every child gets the default back (spawn).
  ::signal(SIGPIPE, SIG_IGN);
}

namespace startup {

int savedArgumentCount = 0;
char** savedArguments = nullptr;

}  // namespace startup

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // The program blanks its arguments before main; the copies made then are the arguments.
  bool saved = startup::savedArguments != nullptr && startup::savedArgumentCount == argc;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(saved ? startup::savedArguments[i] : argv[i]);
  return args;
}

void hideCommandLineArguments(int argc, char** argv) {
  // The kernel shows other users this very memory as the process's command line. Zeroes keep its
  // length and its terminating NUL, so nothing past the arguments is shown in their place.
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
}

std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

BootClock::time_point BootClock::now() noexcept {
  timespec t{};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  return time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

}  // namespace hv::platform
