#include "platform/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/linux/file_descriptor.hpp"
#include "platform/linux/ownership.hpp"

namespace hv::platform {

namespace {

// The lock lasts as long as its descriptor is open.
class LinuxLockFile final : public LockFile {
 public:
  explicit LinuxLockFile(FileDescriptor fd) : fd_(std::move(fd)) {}

 private:
  FileDescriptor fd_;
};

// A write lock on byte 0 that belongs to this open file, not to the process: a second open of
// the same file in this process conflicts with it, and only closing this descriptor ends it.
// True when taken; false with errno set otherwise.
bool lockFirstByte(int fd) {
#if defined(F_OFD_SETLK)
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
  if (errno != EINVAL) return false;  // held elsewhere, or another failure
  // A kernel without open-file locks: fall through to flock, which is per open file too.
#endif
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

Result<std::unique_ptr<LockFile>> tryLockFile(const std::string& path) {
  return lockFile(path, std::chrono::milliseconds(0));
}

Result<std::unique_ptr<LockFile>> lockFile(const std::string& path, std::chrono::milliseconds timeout) {
  // Never truncated or written: only the lock on its first byte matters. A link or anything but
  // our own regular file in its place is someone else's doing, and is left alone.
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail(path + " is a symbolic link");
    return fail("cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("cannot read " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  if (st.st_uid != ::geteuid()) return fail(path + " belongs to another user");
  // Whoever may write to it may open it and take the lock first.
  if (!closedToOtherWriters(st)) return fail("other users may write to " + path);
  // Only the lock call is repeated: it is cheap, so a waiter catches the short gaps between
  // another process's holds.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!lockFirstByte(fd.get())) {
    int code = errno;
    if ((code == EAGAIN || code == EACCES || code == EWOULDBLOCK) && std::chrono::steady_clock::now() < deadline) {
      ::usleep(1000);
      continue;
    }
    if (code == EAGAIN || code == EACCES || code == EWOULDBLOCK) return nullptr;  // held elsewhere
    return fail("cannot lock " + path + ": " + std::strerror(code));
  }
  return std::make_unique<LinuxLockFile>(std::move(fd));
}

}  // namespace hv::platform
