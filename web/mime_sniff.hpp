#pragma once
// Content types of data whose file name tells nothing, by the WHATWG MIME Sniffing Standard.

#include <string_view>

namespace hv::web {

// The bytes looked at; anything beyond is ignored.
inline constexpr std::size_t sniffLength = 512;

// Runs the rules for identifying an unknown type, scriptable types included, on the first
// sniffLength bytes of `data`: markup, PDF, PostScript, byte-order marks, images, audio and video,
// fonts and archives; then "text/plain; charset=utf-8" for data without binary bytes and
// "application/octet-stream" for the rest.
std::string_view sniffContentType(std::string_view data);

}  // namespace hv::web
