/*
 * Normalizes, decodes and escapes request paths and splits request targets for the web server.
 * cleanPath and parseTarget work on the still-escaped text. unescapePath fails on a malformed
 * escape and otherwise returns the decoded bytes. escapePathSegment and escapeHTML prepare names
 * for a URL segment and for HTML text.
 */
#include "web/url_path.hpp"

#include <vector>

#include "base/ascii.hpp"
#include "base/percent.hpp"

namespace hv::web {

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t at = 0;
  // The <= lets the text after the last slash be read too; `at` then passes the end and stops the
  // loop. Example: "/a/./b/../c/" yields segments a and c, giving "/a/c/".
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    auto segment = path.substr(at, slash - at);
    at = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root is dropped, so "/../x" cleans to "/x", and "/.." to the root "/".
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string cleaned;
  for (auto segment : segments) {
    cleaned += '/';
    cleaned += segment;
  }
  // "/a/" keeps its slash; "/a/." and "/a/b/.." name the directory itself and do not gain one.
  bool trailing = !path.empty() && path.back() == '/';
  if (cleaned.empty() || trailing) cleaned += '/';
  return cleaned;
}

namespace {

bool keptInSegment(unsigned char c) {
  if (isAsciiAlphanumeric(static_cast<char>(c))) return true;
  // ':' is escaped too, so a name like "a:b" is never read as a scheme.
  return std::string_view("-_.~$&+,;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // A "%" needs two more characters, so "%4" at the end fails.
    if (i + 2 >= path.size()) return std::nullopt;
    int high = hexDigitValue(path[i + 1]), low = hexDigitValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Example: "%41" gives high 4 and low 1, and 4 * 16 + 1 = 65 is the byte 'A'.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string escapePathSegment(std::string_view name) { return percentEscape(name, keptInSegment); }

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace hv::web

namespace hv::web {

std::optional<RequestTarget> parseTarget(std::string_view target) {
  // The server-wide target "*" passes whole, with an empty query.
  if (target == "*") return RequestTarget{target, {}};
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: a proxy's way of asking, which an origin server must accept all the same.
    auto schemeEnd = rest.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    auto scheme = rest.substr(0, schemeEnd);
    if (!equalsIgnoringAsciiCase(scheme, "http") && !equalsIgnoringAsciiCase(scheme, "https")) return std::nullopt;
    rest.remove_prefix(schemeEnd + 3);
    auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  auto question = rest.find('?');
  RequestTarget parts{rest.substr(0, question), {}};
  if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

}  // namespace hv::web
