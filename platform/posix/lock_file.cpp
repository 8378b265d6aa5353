#include "platform/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace hv::platform {

namespace {

class posixLockFile final : public LockFile {
 public:
  explicit posixLockFile(int fd) : fd_(fd) {}
  ~posixLockFile() override { ::close(fd_); }
  posixLockFile(const posixLockFile&) = delete;
  posixLockFile& operator=(const posixLockFile&) = delete;

 private:
  int fd_;
};

// A write lock on byte 0 that belongs to this open file, not to the process: a second open of
// the same file in this process conflicts with it, and only closing this descriptor ends it.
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

std::unique_ptr<LockFile> tryLockFile(const std::string& path) {
  // Never truncated or written: only the lock on its first byte matters.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (!lockFirstByte(fd)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<posixLockFile>(fd);
}

}  // namespace hv::platform
