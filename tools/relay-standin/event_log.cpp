#include "event_log.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/percent.hpp"

namespace standin {

void writeEvent(std::string_view line) {
  std::string out(line);
  out += '\n';
  // One write per line keeps lines whole even when a test reads while we write.
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string printable(std::string_view bytes) {
  return hv::percentEscape(bytes, [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; });
}

}  // namespace standin
