/*
 * Writes log text to files: it creates a private folder, appends each text to a file opened afresh
 * per call, reads a file's size and renames one file over another. No state is kept between calls.
 */
#include "platform/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/linux/file_descriptor.hpp"

namespace hv::platform {

std::optional<std::string> logFileFolder() { return std::nullopt; }

Result<> makeFolder(const std::string& path) {
  // An existing path counts as success, whatever it is and whatever its mode.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return fail("cannot create " + path + ": " + std::strerror(errno));
}

Result<> appendToFile(const std::string& path, std::string_view text) {
  // A symbolic link at the path makes the open fail.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.valid()) return fail("cannot open " + path + ": " + std::strerror(errno));
  for (;;) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write " + path + ": " + std::strerror(errno));
    // A partial write is reported as a failure, not retried.
    if (static_cast<std::size_t>(n) != text.size()) return fail("short write to " + path);
    return {};
  }
}

std::uint64_t fileSize(const std::string& path) {
  struct stat st {};
  // Through lstat a link reports its own size, and a missing file gives 0.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<> replaceFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail("cannot rename " + from + ": " + std::strerror(errno));
}

}  // namespace hv::platform
