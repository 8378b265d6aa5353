#pragma once
// Text for a terminal line: control characters become visible escapes, so that a line stays one
// line and text from a relay or a peer cannot drive the terminal.

#include <cstdio>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace hv {

// `text` with \n, \r and \t for those three, \xNN for every other C0 control, DEL and each raw
// byte 0x80-0x9F that is not part of a valid UTF-8 sequence (which terminals may take as C1
// controls), and \u00NN for the UTF-8 encoded C1 controls U+0080-U+009F. Every other byte stays,
// including bytes that are not valid UTF-8.
inline std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&](const char* format, unsigned value) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, format, value);
    out += escaped;
  };
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text.front());
    std::size_t size = utf8::validSequence(text);
    if (size > 1) {
      auto second = static_cast<unsigned char>(text[1]);
      if (c == 0xC2 && second <= 0x9F) {
        escape("\\u%04x", second);
      } else {
        out += text.substr(0, size);
      }
      text.remove_prefix(size);
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      escape("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
    text.remove_prefix(1);
  }
  return out;
}

}  // namespace hv
