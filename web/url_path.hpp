#pragma once
// The request paths of the loopback web server: cleaning, unescaping and escaping.

#include <optional>
#include <string>
#include <string_view>

namespace hv::web {

// The path in the form the server routes on: rooted, one slash between segments, "." segments
// dropped, each ".." removing itself and the segment before it (never above the root), and a
// trailing slash kept. Works on the still-escaped path, so "%2e%2e" is an ordinary name here.
std::string cleanPath(std::string_view path);

// Decodes the %XX escapes of a path; none for a "%" not followed by two hexadecimal digits.
std::optional<std::string> unescapePath(std::string_view path);

// Escapes a file name so that it stands as one relative path segment of a URL.
std::string escapePathSegment(std::string_view name);

// Text that stands for itself inside HTML, attribute values included.
std::string escapeHTML(std::string_view text);

}  // namespace hv::web

namespace hv::web {

// The parts of a request target the server works with, both still escaped.
struct RequestTarget {
  std::string_view path;   // "/novnc/vnc.html"; "*" for the server-wide OPTIONS request
  std::string_view query;  // after the "?", or empty
};

// Splits an origin-form ("/path?query") or absolute-form ("http://host/path") target; none for
// anything else.
std::optional<RequestTarget> parseTarget(std::string_view target);

}  // namespace hv::web
