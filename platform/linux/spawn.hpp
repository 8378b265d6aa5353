#pragma once
// Locating programs on the search path and starting them, shared by the process starter and the
// message box.

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv::platform::posix {

// The file that running `program` would start: a name with a "/" is taken as it is, any other is
// looked up in the directories of PATH in order. A hit through a relative or empty entry (the
// current directory) is refused unless the same file is also found through an absolute entry.
Result<std::string> findExecutable(std::string_view program);

// Where a child's standard output and error go: a descriptor of ours, or -1 for /dev/null.
struct ChildOutput {
  int out = -1;
  int err = -1;
};

// Starts the file at `path`, named `program` in its argument vector, followed by `args`. The
// child gets the parent's environment and directory, standard input on /dev/null, its output
// where `output` says and no other descriptor. Returns its id once it runs the program; failures
// to start name the program.
Result<pid_t> spawn(const std::string& path, std::string_view program, std::span<const std::string> args,
                    ChildOutput output = {});

}  // namespace hv::platform::posix
