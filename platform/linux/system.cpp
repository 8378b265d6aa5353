#include "platform/system.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <time.h>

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

}  // namespace

Result<std::string> tempDirectory() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* dir = std::getenv(name);
    if (dir == nullptr || *dir == '\0') continue;
    std::string path(dir);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // TMPDIR is often the shared /tmp itself: a directory others can write to is never used.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && ownPrivateDirectory(st)) return path;
  }
  // A folder of our own in /tmp, and only one that is really ours: not a link, owned by us, closed
  // to others. Another user may have taken the name first; then there is no directory for us.
  std::string path = "/tmp/halvora-" + std::to_string(::geteuid());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("no per-user temporary directory: cannot make " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !ownPrivateDirectory(st) || (st.st_mode & 077) != 0) {
    return fail("no per-user temporary directory: " + path + " is not a private directory of this user");
  }
  return path;
}

void prepareProcess() { ::mallopt(M_ARENA_MAX, 1); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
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

}  // namespace hv::platform
