#include "platform/system.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

std::string tempDirectory() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* dir = std::getenv(name);
    if (dir != nullptr && *dir != '\0') {
      std::string path(dir);
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      return path;
    }
  }
  // /tmp is shared by every user: a file another user made there could block ours. Use a folder of
  // our own in it, and only one that is really ours (not a link, owned by us, closed to others).
  std::string path = "/tmp/halvora-" + std::to_string(::getuid());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "/tmp";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return "/tmp";
  }
  return path;
}

void prepareProcess() { ::mallopt(M_ARENA_MAX, 1); }

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace hv::platform
