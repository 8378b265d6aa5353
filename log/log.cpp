#include "log/log.hpp"

#include <cstdio>
#include <ctime>

#include "base/control_escape.hpp"
#include "platform/system.hpp"

namespace hv::log {

std::string prefix(std::string_view file, int line) {
  std::tm t = platform::localTime(std::time(nullptr));
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string out(stamp);
  out += file;
  out += ':';
  out += std::to_string(line);
  out += ": ";
  return out;
}

void writeLine(std::string_view file, int line, std::string_view message) {
  // Logged items carry peers' and relays' text: one line each, and nothing a terminal obeys.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string out = prefix(file, line);
  out += escapeControls(message);
  out += '\n';
  platform::writeStderr(out);
}

}  // namespace hv::log
