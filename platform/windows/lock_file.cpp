#include "platform/lock_file.hpp"

#include "platform/windows/win32.hpp"

#include <aclapi.h>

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

// Whether the file's owner is this user, or the owner this user's new files get (an elevated
// administrator's files belong to the Administrators group).
bool ownedByUs(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool ours = false;
  auto user = windows::tokenInformation(GetCurrentProcess(), TokenUser);
  auto newOwner = windows::tokenInformation(GetCurrentProcess(), TokenOwner);
  if (user && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid)) ours = true;
  if (newOwner && EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(newOwner->data())->Owner)) ours = true;
  LocalFree(descriptor);
  return ours;
}

// Opens `path` as tryLockFile describes and checks that it is our own regular file.
Result<HANDLE> openLockable(const std::string& path) {
  // A reparse point (a symbolic link or junction) in its place is opened as itself, never followed.
  HANDLE file = CreateFileW(windows::wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("cannot open " + path + ": " + windows::systemMessage(GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  std::string refusal;
  if (!GetFileInformationByHandle(file, &info)) {
    refusal = "cannot read " + path + ": " + windows::systemMessage(GetLastError());
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    refusal = path + " is a link";
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY || GetFileType(file) != FILE_TYPE_DISK) {
    refusal = path + " is not a regular file";
  } else if (!ownedByUs(file)) {
    refusal = path + " belongs to another user";
  }
  if (!refusal.empty()) {
    CloseHandle(file);
    return fail(refusal);
  }
  return file;
}

// Takes the lock on byte 0 without waiting: true when taken, false when another holder has it.
Result<bool> lockFirstByte(HANDLE file, const std::string& path) {
  OVERLAPPED at{};  // offset 0
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  DWORD code = GetLastError();
  // ERROR_LOCK_VIOLATION (or ERROR_IO_PENDING) when another holder has it.
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return false;
  return fail("cannot lock " + path + ": " + windows::systemMessage(code));
}

}  // namespace

Result<std::unique_ptr<LockFile>> tryLockFile(const std::string& path) {
  return lockFile(path, std::chrono::milliseconds(0));
}

Result<std::unique_ptr<LockFile>> lockFile(const std::string& path, std::chrono::milliseconds timeout) {
  auto file = openLockable(path);
  if (!file) return std::unexpected(file.error());
  // Only the lock call is repeated: it is cheap, so a waiter catches the short gaps between
  // another process's holds.
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
  for (;;) {
    auto taken = lockFirstByte(*file, path);
    if (!taken) {
      CloseHandle(*file);
      return std::unexpected(taken.error());
    }
    if (*taken) return std::make_unique<WindowsLockFile>(*file);
    if (GetTickCount64() >= deadline) break;
    Sleep(1);
  }
  CloseHandle(*file);
  return nullptr;
}

}  // namespace hv::platform
