#pragma once
// Text conversions between the program's UTF-8 and the UTF-16 of the Windows API. Pure functions,
// so they build and run on any system.

#include <string>
#include <string_view>

namespace hv::platform::windows {

// UTF-8 to UTF-16. Each byte that does not start a valid sequence becomes one U+FFFD; a three-byte
// sequence that encodes a lone surrogate passes as that surrogate, so names that Windows allows
// (and toUtf8 produces) come back unchanged.
std::u16string toUtf16(std::string_view text);

// UTF-16 to UTF-8. A lone surrogate is written as its three-byte sequence instead of being lost.
std::string toUtf8(std::u16string_view text);

}  // namespace hv::platform::windows
