#pragma once
// UTF-8 as the desktop and the JSON decoder want it: every byte that starts no valid sequence
// becomes one U+FFFD, everything else stays as it was.

#include <cstddef>
#include <string>
#include <string_view>

namespace hv::utf8 {

// Length of the well-formed UTF-8 sequence at the start of `s` (no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0 when there is none.
inline std::size_t validSequence(std::string_view s) {
  if (s.empty()) return 0;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (size == 0 || lead > 0xF4 || s.size() < size) return 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < size; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return size;
}

inline std::string replaceInvalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t size = validSequence(s);
    if (size == 0) {
      out += "\xEF\xBF\xBD";
      size = 1;
    } else {
      out += s.substr(0, size);
    }
    s.remove_prefix(size);
  }
  return out;
}

}  // namespace hv::utf8
