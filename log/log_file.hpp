#pragma once
// The log file of a program whose standard error leads nowhere: hv-handler.log in a folder of
// the user's own, kept under a size limit by moving it aside to hv-handler.old.log (replacing the
// one before). Several processes of the user may write at once: every line lands whole, in one of
// the two files.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv::log {

inline constexpr std::uint64_t kFileLimit = 1u << 20;  // 1 MiB

// Whether a file of `size` bytes is moved aside before a line of `line` bytes is appended, so the
// file stays within `limit`. An empty file takes any line: a line longer than the limit is kept.
constexpr bool mustRotate(std::uint64_t size, std::uint64_t line, std::uint64_t limit) {
  return size > 0 && size + line > limit;
}

class LogFile {
 public:
  explicit LogFile(std::string folder, std::uint64_t limit = kFileLimit);

  // Appends one whole line (with its line feed) with one write, rotating first when mustRotate says so.
  Result<> write(std::string_view line) const;

  const std::string& path() const { return path_; }
  const std::string& olderPath() const { return older_; }

 private:
  std::string folder_;
  std::string path_;
  std::string older_;
  std::string lock_;
  std::uint64_t limit_;
};

}  // namespace hv::log
