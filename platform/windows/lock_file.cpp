#include "platform/lock_file.hpp"

#include "platform/windows/win32.hpp"

namespace hv::platform {

namespace {

class WindowsLockFile final : public LockFile {
 public:
  explicit WindowsLockFile(HANDLE file) : file_(file) {}
  ~WindowsLockFile() override { CloseHandle(file_); }  // closing the handle releases its lock
  WindowsLockFile(const WindowsLockFile&) = delete;
  WindowsLockFile& operator=(const WindowsLockFile&) = delete;

 private:
  HANDLE file_;
};

}  // namespace

std::unique_ptr<LockFile> tryLockFile(const std::string& path) {
  HANDLE file = CreateFileW(windows::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  OVERLAPPED at{};  // offset 0
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // ERROR_LOCK_VIOLATION (or ERROR_IO_PENDING) when another holder has it; any failure means
    // this handle holds nothing.
    CloseHandle(file);
    return nullptr;
  }
  return std::make_unique<WindowsLockFile>(file);
}

}  // namespace hv::platform
