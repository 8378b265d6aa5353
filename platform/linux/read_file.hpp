#pragma once
// A small system file read whole with plain system calls: no iostreams, whose locale machinery
// would otherwise sit in every tunnel's memory.

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/linux/file_descriptor.hpp"

namespace hv::platform {

// The file's bytes, or nothing when it cannot be opened.
inline std::optional<std::string> readWholeFile(const char* path) {
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace hv::platform
