#include "log/log_file.hpp"

#include <chrono>
#include <utility>

#include "platform/lock_file.hpp"
#include "platform/log_file.hpp"

namespace hv::log {

namespace {

// How long a line waits for another process's rotation. The lock is held for a size check, a
// rename and one write, so waiting this long means its holder hangs; the line is then appended
// without rotating.
constexpr std::chrono::milliseconds kLockWait{2000};

}  // namespace

// Windows takes '/' as a separator too, so one spelling serves both systems.
LogFile::LogFile(std::string folder, std::uint64_t limit)
    : folder_(std::move(folder)),
      path_(folder_ + "/hv-handler.log"),
      older_(folder_ + "/hv-handler.old.log"),
      lock_(folder_ + "/hv-handler.lock"),
      limit_(limit) {}

Result<> LogFile::write(std::string_view line) const {
  if (auto made = platform::makeFolder(folder_); !made) return made;
  // Size check, rename and append happen under one lock shared by the user's processes. Without
  // it two writers that both see a full file would both rename it, and the second rename would
  // replace the first's older file with a file of a few lines: a megabyte of lines lost.
  auto locked = platform::lockFile(lock_, kLockWait);
  // No usable lock file, or a holder that hangs: append only, which never tears a line.
  std::unique_ptr<platform::LockFile> lock = locked ? std::move(*locked) : nullptr;
  if (lock && mustRotate(platform::fileSize(path_), line.size(), limit_)) {
    // A failed rename (a reader holding the file without sharing) leaves it growing until a
    // later line succeeds.
    (void)platform::replaceFile(path_, older_);
  }
  return platform::appendToFile(path_, line);
}

}  // namespace hv::log
