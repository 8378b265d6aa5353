/*
 * Converts between UTF-8 and UTF-16 by hand and never fails. toUtf16 asks sequenceLength how many
 * bytes form a valid sequence at each position, then builds one or two code units from them.
 * toUtf8 joins a high surrogate with a following low one and encodes every other unit alone.
 */
#include "platform/windows/text.hpp"

#include <cstdint>

namespace hv::platform::windows {

namespace {

constexpr char16_t replacement = 0xFFFD;

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid sequence starting at `at`, or 0 when that byte starts none. Overlong forms
// and code points above U+10FFFF are invalid; surrogates (ED A0..BF xx) are accepted on purpose.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
  // Past the end this yields 0, which is no continuation byte, so a truncated sequence is rejected
  // without reading outside the text.
  auto byte = [&](std::size_t i) -> unsigned char {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
  };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // 80..BF are stray continuation bytes, and C0 or C1 could only start overlong two-byte forms.
  if (lead < 0xC2) return 0;
  if (lead < 0xE0) return continuation(byte(1)) ? 2 : 0;
  if (lead < 0xF0) {
    unsigned char second = byte(1);
    // After E0 a second byte below A0 would give a value that fits in two bytes; E0 80 80, for
    // one, would be U+0000.
    bool secondOk = lead == 0xE0 ? (second >= 0xA0 && second <= 0xBF) : continuation(second);
    return secondOk && continuation(byte(2)) ? 3 : 0;
  }
  if (lead < 0xF5) {
    unsigned char second = byte(1);
    // F0 needs 90 or more to avoid overlong forms; F4 stops at 8F so the value stays at or below
    // U+10FFFF.
    bool secondOk = lead == 0xF0   ? (second >= 0x90 && second <= 0xBF)
                    : lead == 0xF4 ? (second >= 0x80 && second <= 0x8F)
                                   : continuation(second);
    return secondOk && continuation(byte(2)) && continuation(byte(3)) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::u16string toUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = sequenceLength(text, at);
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[at + i])); };
    switch (length) {
      // Each bad byte gets its own U+FFFD, so a truncated E2 82 yields two; continue skips the
      // shared advance below.
      case 0:
        out.push_back(replacement);
        at += 1;
        continue;
      case 1:
        out.push_back(static_cast<char16_t>(b(0)));
        break;
      case 2:
        out.push_back(static_cast<char16_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)));
        break;
      case 3:
        out.push_back(static_cast<char16_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)));
        break;
      case 4: {
        std::uint32_t cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
        // F0 9F 98 80 gives 0x1F600, minus 0x10000 is 0xF600, so the pair is D83D DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        break;
      }
    }
    at += length;
  }
  return out;
}

std::string toUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    // A surrogate without its partner falls through to the three-byte branch, since it is below
    // 0x10000.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace hv::platform::windows
