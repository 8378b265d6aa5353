// What a message box shows of a long caption or text: a relay's notification may carry 64 KiB, and
// as shown (each byte that is not UTF-8 a U+FFFD of three bytes) three times that, past what one
// argument of a box program may hold.

#include "desktop/dialog.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"

namespace hv {
namespace {

const std::string ellipsis = "\xE2\x80\xA6";

std::string times(std::size_t n, std::string_view piece) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(BoxText, FitsTheLimitAsShownAndCutsOnlyBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;  // what the box gets
  };
  const Case cases[] = {
      {"short", "Back at noon", "Back at noon"},
      {"empty", "", ""},
      {"exactly the limit", std::string(maxBoxText, 'a'), std::string(maxBoxText, 'a')},
      {"one byte over", std::string(maxBoxText + 1, 'a'), std::string(maxBoxText - 3, 'a') + ellipsis},
      // 2730 bad bytes are 8190 bytes as shown: 2729 and the ellipsis fit.
      {"bad bytes count as shown", std::string(65 * 1024, '\xFF'), std::string(2729, '\xFF') + ellipsis},
      {"bad bytes just fitting", std::string(2730, '\xFF'), std::string(2730, '\xFF')},
      // Two-byte letters: the cut falls between two of them, never inside one.
      {"two-byte letters", times(5000, "\xC3\xA9"), times(4094, "\xC3\xA9") + ellipsis},
      // Four-byte characters after one ASCII byte: with 2047 of them the ellipsis just fits.
      {"four-byte characters", "x" + times(3000, "\xF0\x9F\x98\x80"), "x" + times(2047, "\xF0\x9F\x98\x80") + ellipsis},
      {"a NUL kept within the cut", std::string("nul\0", 4) + std::string(maxBoxText, 'a'),
       std::string("nul\0", 4) + std::string(maxBoxText - 7, 'a') + ellipsis},
      {"a NUL past the cut stays a NUL", std::string(maxBoxText, 'a') + std::string("\0", 1),
       std::string(maxBoxText - 3, 'a') + ellipsis + std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown = boxText(c.text);
    EXPECT_EQ(shown, c.shown);
    // Within the limit as shown; a NUL kept at the end of a cut text is never shown.
    std::string_view visible(shown);
    if (visible.size() > maxBoxText && visible.ends_with('\0')) visible.remove_suffix(1);
    EXPECT_LE(utf8::replaceInvalid(visible).size(), maxBoxText);
  }
}

}  // namespace
}  // namespace hv
