#include "platform/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hv::platform {

namespace {

class LinuxLockFile final : public LockFile {
 public:
  explicit LinuxLockFile(int fd) : fd_(fd) {}
  ~LinuxLockFile() override { ::close(fd_); }
  LinuxLockFile(const LinuxLockFile&) = delete;
  LinuxLockFile& operator=(const LinuxLockFile&) = delete;

 private:
  int fd_;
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
  // Never truncated or written: only the lock on its first byte matters. A link or anything but
  // our own regular file in its place is someone else's doing, and is left alone.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return fail(path + " is a symbolic link");
    return fail("cannot open " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = path + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = path + " belongs to another user";
  } else if (!lockFirstByte(fd)) {
    int code = errno;
    ::close(fd);
    if (code == EAGAIN || code == EACCES || code == EWOULDBLOCK) return nullptr;  // held elsewhere
    return fail("cannot lock " + path + ": " + std::strerror(code));
  }
  if (!refusal.empty()) {
    ::close(fd);
    return fail(refusal);
  }
  return std::make_unique<LinuxLockFile>(fd);
}

}  // namespace hv::platform
