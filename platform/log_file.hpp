#pragma once
// The files behind the log file that a program without standard error writes to, shared by the
// processes of one user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv::platform {

// The folder for the log file when this process has no usable standard error (Windows: a program
// started by Explorer or a browser; the per-user %LOCALAPPDATA%\hv-handler). Nothing when
// standard error leads somewhere, and always nothing on Linux, where the desktop keeps a started
// program's standard error (the journal or ~/.xsession-errors).
std::optional<std::string> logFileFolder();

// Creates the folder `path` (its parent must exist); succeeds when it is already there.
Result<> makeFolder(const std::string& path);

// Appends `text` to the file at `path` (created for this user alone when missing) with one write
// at the file's end: writes of other processes never interleave with it.
Result<> appendToFile(const std::string& path, std::string_view text);

// The size in bytes of the file at `path`; 0 when it is missing or cannot be read.
std::uint64_t fileSize(const std::string& path);

// Renames the file `from` to `to`, replacing any file there.
Result<> replaceFile(const std::string& from, const std::string& to);

}  // namespace hv::platform
