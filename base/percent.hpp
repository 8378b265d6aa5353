#pragma once
// Percent-escaping: the bytes a context does not allow as they are become %XX, and back.

#include <string>
#include <string_view>

namespace hv {

// The value of one hexadecimal digit, either case, or -1 when `c` is none.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// `bytes` with every byte for which `keep` is false written as "%" and two uppercase hexadecimal
// digits.
template <class Keep>
std::string percentEscape(std::string_view bytes, Keep keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace hv
