// UTF-8 to UTF-16 as message boxes, paths and command lines need it.
#include <gtest/gtest.h>

#include <string>

#include "platform/windows/text.hpp"

namespace hv::platform::windows {
namespace {

// One row of the table: the name that ends the test's name, the UTF-8 input and the UTF-16 it must
// give.
struct Utf16Case {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

class ToUtf16 : public testing::TestWithParam<Utf16Case> {};

TEST_P(ToUtf16, ConvertsAsMessageBoxesNeed) { EXPECT_EQ(toUtf16(GetParam().utf8), GetParam().utf16); }

using namespace std::string_literals;

// Rows cover each sequence length, the largest code point, an embedded null (kept by the s suffix,
// which stops the literal being cut at it), lone surrogates that pass through, and malformed
// input, where a lone, cut, overlong or out-of-range sequence gives one U+FFFD per byte and the
// ASCII byte after a cut sequence is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, ToUtf16,
    testing::Values(
        Utf16Case{"empty", "", u""},
        Utf16Case{"ascii", "Tunnel Error", u"Tunnel Error"},
        Utf16Case{"two_bytes", "caf\xC3\xA9", u"caf\u00E9"},
        Utf16Case{"three_bytes", "\xE2\x82\xAC", u"\u20AC"},
        Utf16Case{"four_bytes_become_a_pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        Utf16Case{"highest_code_point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        Utf16Case{"nul_kept", "a\0b"s, u"a\0b"s},
        Utf16Case{"lone_high_surrogate_passes", "\xED\xA0\x80", u"\xD800"},
        Utf16Case{"lone_low_surrogate_passes", "x\xED\xBF\xBFy", u"x\xDFFFy"},
        Utf16Case{"invalid_byte", "a\xFF" "b", u"a\xFFFD" u"b"},
        Utf16Case{"lone_continuation", "\x80", u"\xFFFD"},
        Utf16Case{"cut_two_byte_at_end", "\xC3", u"\xFFFD"},
        Utf16Case{"cut_two_byte_before_ascii", "\xC3(", u"\xFFFD("},
        Utf16Case{"cut_three_byte_one_per_byte", "\xE2\x82", u"\xFFFD\xFFFD"},
        Utf16Case{"cut_four_byte_one_per_byte", "\xF0\x9F\x98!", u"\xFFFD\xFFFD\xFFFD!"},
        Utf16Case{"overlong_two_byte", "\xC0\xAF", u"\xFFFD\xFFFD"},
        Utf16Case{"overlong_three_byte", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
        Utf16Case{"overlong_four_byte", "\xF0\x8F\xBF\xBF", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        Utf16Case{"above_unicode", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        Utf16Case{"never_a_lead_byte", "\xF5\x80", u"\xFFFD\xFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text Windows hands back may hold unpaired surrogates; toUtf8 must encode them so toUtf16 returns
// the same units.
TEST(ToUtf8, RoundTripsWhatWindowsHandsBack) {
  for (const std::u16string& text : {u""s, u"C:\\Users\\J\u00F6rg\\AppData\\Local\\Temp"s, u"\xD83D\xDE00"s,
                                      u"lone \xDC00 low"s, u"lone \xD800"s, u"\xDBFF\xDFFF"s}) {
    EXPECT_EQ(toUtf16(toUtf8(text)), text);
  }
  // A lone low surrogate becomes a three-byte sequence rather than U+FFFD, which is what lets the
  // round trip above succeed.
  EXPECT_EQ(toUtf8(u"\xDC00"), "\xED\xB0\x80");
  EXPECT_EQ(toUtf8(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace hv::platform::windows
