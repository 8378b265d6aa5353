#pragma once
// Per-handle exclusive locks on the first byte of a file.

#include <memory>
#include <string>

namespace hv::platform {

// An open file whose first byte this handle has locked; closing it (destruction) releases the lock.
class LockFile {
 public:
  virtual ~LockFile() = default;
};

// Opens `path` for reading and writing (created empty when missing, never truncated, shared with
// other openers) and takes an exclusive lock on byte 0 without waiting. Null when the file cannot be
// opened or any other holder (another process or another handle of this one) has the lock.
std::unique_ptr<LockFile> tryLockFile(const std::string& path);

}  // namespace hv::platform
