#pragma once
// Reading a system's plain tables line by line and field by field, without copying them.

#include <algorithm>
#include <string_view>

namespace hv {

// The next line of `text` without its line feed, taken off the front of `text`.
inline std::string_view nextLine(std::string_view& text) {
  auto newline = text.find('\n');
  std::string_view line = text.substr(0, newline);
  text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  return line;
}

// The next blank-separated field of `line`, taken off its front; empty at the line's end.
inline std::string_view nextField(std::string_view& line) {
  constexpr std::string_view blanks = " \t\r\v\f";
  auto start = line.find_first_not_of(blanks);
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  auto end = std::min(line.find_first_of(blanks, start), line.size());
  std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

}  // namespace hv
