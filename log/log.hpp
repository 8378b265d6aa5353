#pragma once
// Diagnostic log: one line per call, written to standard error with a single unbuffered write (and
// to the log file of log_file.hpp where standard error leads nowhere),
// prefixed "YYYY/MM/DD HH:MM:SS file.cpp:LINE: ".
//
//   HV_LOG("TLS connect failed:", error);   // items are joined by single blanks

#include <concepts>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv::log {

constexpr std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Builds the full line (prefix, message with its control characters escaped, one line feed) and
// writes it at once.
void writeLine(std::string_view file, int line, std::string_view message);

// The prefix for a given moment, exposed for tests.
std::string prefix(std::string_view file, int line);

inline void append(std::string& out, std::string_view item) { out += item; }
inline void append(std::string& out, const char* item) { out += item; }
inline void append(std::string& out, const std::string& item) { out += item; }
inline void append(std::string& out, const Error& item) { out += item.message; }
template <std::integral T>
void append(std::string& out, T item) {
  out += std::to_string(item);
}

template <class... Items>
void write(std::string_view file, int line, const Items&... items) {
  std::string message;
  bool first = true;
  ((first ? void(first = false) : void(message += ' '), append(message, items)), ...);
  writeLine(file, line, message);
}

}  // namespace hv::log

#define HV_LOG(...) ::hv::log::write(::hv::log::baseName(__FILE__), __LINE__, __VA_ARGS__)
