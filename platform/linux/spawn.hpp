#pragma once
// Locating programs on the search path and starting them, shared by the process starter and the
// message box.

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// Whether a child leads a process group of its own, which can then be killed as one.
enum class ChildGroup { parents, own };

// Starts the file at `path`, named `program` in its argument vector, followed by `args`. The
// child gets the parent's environment and directory, standard input on /dev/null, its output
// where `output` says and no other descriptor. Returns its id once it runs the program; failures
// to start name the program.
Result<pid_t> spawn(const std::string& path, std::string_view program, std::span<const std::string> args,
                    ChildOutput output = {}, ChildGroup group = ChildGroup::parents);

// What a child run for its answer wrote to standard output.
struct ChildAnswer {
  std::string text;      // at most the limit asked for
  bool whole = false;    // the child closed its output, or `whole` held, before the deadline
  bool tooLong = false;  // it wrote more than the limit, and was stopped
  bool exited = false;   // it ended by itself, with `status`
  int status = -1;
};

// Runs the file at `path` as spawn does, in a process group of its own with its standard output
// on a pipe, and reads what it writes until it closes its output, `whole` says the text is all
// there, or `deadline` passes; then waits, until the same deadline, for it to end. A child still
// running at the deadline is killed with its group, and every child is reaped before this returns.
Result<ChildAnswer> runForAnswer(const std::string& path, std::string_view program, std::span<const std::string> args,
                                 std::chrono::steady_clock::time_point deadline, std::size_t limit,
                                 const std::function<bool(std::string_view)>& whole = {});

}  // namespace hv::platform::posix
