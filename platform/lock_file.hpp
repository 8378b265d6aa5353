#pragma once
// Per-handle exclusive locks on the first byte of a file.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace hv::platform {

// An open file whose first byte this handle has locked; closing it (destruction) releases the lock.
class LockFile {
 public:
  virtual ~LockFile() = default;
};

// Opens `path` for reading and writing (created empty when missing, never truncated, shared with
// other openers) and takes an exclusive lock on byte 0 without waiting. Null when any other holder
// (another process or another handle of this one) has the lock. Fails when the file cannot be
// used: it cannot be opened or locked, or it is not a regular file of this user (a symbolic link
// in its place is never followed).
Result<std::unique_ptr<LockFile>> tryLockFile(const std::string& path);

// As tryLockFile, but waits up to `timeout` for another holder to let go, retrying the lock on the
// one open file every millisecond. Null when the lock did not come in time.
Result<std::unique_ptr<LockFile>> lockFile(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace hv::platform
