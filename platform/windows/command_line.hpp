#pragma once
// Locating a program on the search path and writing its command line, as the Windows loader and
// the C runtime's argument parser expect them. Pure functions over the inputs they are given.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv::platform::windows {

// One argument as the C runtime reads it back: empty as "", wrapped in quotes when it holds a blank
// or a tab, quotes escaped with a backslash and the backslashes before them (and, when wrapped,
// at the end) doubled.
std::string quoteArgument(std::string_view argument);

// The program's name and its arguments, each quoted, joined by single blanks.
std::string commandLine(std::string_view program, std::span<const std::string> args);

// What the search looks at; the callbacks answer for the real file system or a test's.
struct SearchContext {
  std::string path;              // the PATH variable, entries separated by ';'
  std::string pathExtensions;    // the PATHEXT variable; empty means ".com;.exe;.bat;.cmd"
  bool searchCurrentDirectory;   // false when NoDefaultCurrentDirectoryInExePath exists
  std::function<bool(const std::string&)> isFile;                        // exists and is no directory
  std::function<bool(const std::string&, const std::string&)> sameFile;  // both name one file
};

// The file to start for `program`. A name with a directory part is only completed with the
// extensions. A bare name is looked for in the current directory (".\name") and in each PATH entry
// in order; a hit that a planted file could produce (the current directory, a relative entry) is
// refused unless an absolute entry finds the same file, which is then used.
Result<std::string> findProgram(std::string_view program, const SearchContext& context);

}  // namespace hv::platform::windows
