// Request targets and paths as the loopback server routes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/url_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace hv::web;

  // The result of cleanPath must be rooted and unchanged by a second cleaning, with no empty, "."
  // or ".." segment.
  std::string clean = cleanPath(text);
  // Rooted, settled, and never a "." or ".." segment left to climb with.
  if (clean.empty() || clean[0] != '/' || cleanPath(clean) != clean) std::abort();
  if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos ||
      clean.find("/../") != std::string::npos || clean.ends_with("/..") || clean.ends_with("/."))
    std::abort();

  // Escaping an unescaped path as one segment must decode back to the same bytes and hold no "/",
  // so a decoded slash can never become a separator.
  if (auto plain = unescapePath(text)) {
    std::string escaped = escapePathSegment(*plain);
    auto back = unescapePath(escaped);
    if (!back || *back != *plain || escaped.find('/') != std::string::npos) std::abort();
  }
  std::string html = escapeHTML(text);
  if (html.find_first_of("<>\"'") != std::string::npos) std::abort();

  // A parsed target's path is either the asterisk form or rooted.
  if (auto target = parseTarget(text)) {
    if (target->path != "*" && !target->path.starts_with('/')) std::abort();
  }
  return 0;
}
