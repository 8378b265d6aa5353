#pragma once
// Process-level facilities of the operating system.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hv::platform {

// Process-wide settings made once at start, before any other thread runs. A tunnel's few threads
// allocate little after set-up, so they share one heap instead of holding pages in one each. A
// write to a pipe or connection whose reader has gone fails as a write, never ends the process.
void prepareProcess();

// Ends the whole process at once with `status`: no destructors, no flushing, other threads included.
[[noreturn]] void exitProcess(int status);

// One write of `text` to standard error; does nothing when the process has none.
void writeStderr(std::string_view text);

// Broken-down local time of `t`.
std::tm localTime(std::time_t t);

// The per-user directory of the notification lock, without a trailing separator: one that no
// other user can write to, nor take first. On Linux $XDG_RUNTIME_DIR, else hv-handler under
// $XDG_STATE_HOME or ~/.local/state, made when missing. Fails when there is none.
Result<std::string> tempDirectory();

// `directory` and `name` joined by this system's separator.
std::string joinPath(std::string_view directory, std::string_view name);

// The command-line arguments after the program name, as UTF-8.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Overwrites the command-line arguments after the program name in the process's own argument
// memory, so that other local users no longer read them (the link's token) from the process list.
// Call it after commandLineArguments() has copied them.
void hideCommandLineArguments(int argc, char** argv);

// The value of an environment variable of the system (PATH and the like), if set.
std::optional<std::string> environmentVariable(const char* name);

}  // namespace hv::platform
