#pragma once
// The stand-in's event log: one line per event on standard output, written at once, for tests to
// read while the stand-in runs. Lines start with the endpoint's name, as "primary accept peer=...".

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace standin {

void writeEvent(std::string_view line);

// Bytes as one word: printable ASCII stays, anything else (blanks, '%', control and non-ASCII
// bytes) becomes %XX, so a token with odd bytes never breaks a line apart.
std::string printable(std::string_view bytes);

inline void appendItem(std::string& out, std::string_view item) { out += item; }
template <std::integral T>
void appendItem(std::string& out, T item) {
  out += std::to_string(item);
}

// Items joined by single blanks, as one line.
template <class... Items>
void event(const Items&... items) {
  std::string line;
  bool first = true;
  ((first ? void(first = false) : void(line += ' '), appendItem(line, items)), ...);
  writeEvent(line);
}

}  // namespace standin
