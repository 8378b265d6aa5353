#include "log/log.hpp"

#include <cstdio>
#include <ctime>
#include <optional>

#include "base/control_escape.hpp"
#include "log/log_file.hpp"
#include "platform/log_file.hpp"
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
  // Started from a browser link on Windows, the program has no standard error: its lines go to a
  // file the user can send to support. Decided once: the handles do not change while it runs.
  static const std::optional<std::string> folder = platform::logFileFolder();
  if (!folder) return;
  static const LogFile logFile(*folder);
  (void)logFile.write(out);
}

}  // namespace hv::log
