#pragma once
// Percent-escaping: the bytes a context does not allow as they are become %XX, and back.

#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace hv {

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
