#include "link/hv_url.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "base/ascii.hpp"
#include "base/percent.hpp"

namespace hv {

namespace {

// Characters a host may hold as they are (besides bytes from 0x80 up).
bool hostCharacter(unsigned char c) {
  if (isAsciiAlphanumeric(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']':
    case '<': case '>': case '"':
      return true;
    default:
      return false;
  }
}

bool userinfoCharacter(unsigned char c) {
  if (isAsciiAlphanumeric(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
      return true;
    default:
      return false;
  }
}

// Errors of the URI parts carry the reason only; parseHvURL puts the masked link in front.

// User information, path and fragment may hold escapes only in their well-formed shape.
Result<> checkEscapes(std::string_view s, std::string_view part) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
      return fail("malformed percent-escape in " + std::string(part));
    }
    i += 2;
  }
  return {};
}

// Decodes a host, or the zone of a bracketed address. A host escapes only "%" and bytes from
// 0x80 up, a zone only what it could hold as it is, and a blank: escapes never smuggle in a
// character that would be refused as it is.
Result<std::string> unescapeHost(std::string_view s, bool zone) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
        return fail("malformed percent-escape in host name");
      }
      unsigned char value = static_cast<unsigned char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
      bool percent = s.substr(i, 3) == "%25";
      bool allowed = percent || (zone ? value == ' ' || (value < 0x80 && hostCharacter(value)) : value >= 0x80);
      if (!allowed) return fail("percent-escape of a disallowed byte in host name");
      out += static_cast<char>(value);
      i += 2;
      continue;
    }
    if (c < 0x80 && !hostCharacter(c)) {
      return fail("invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name");
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Empty, or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (unsigned char c : port.substr(1)) {
    if (!isAsciiDigit(c)) return false;
  }
  return true;
}

// Four decimal fields without leading zeros, each at most 255.
bool validIPv4(std::string_view s) {
  int fields = 0, digits = 0, value = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (isAsciiDigit(c)) {
      if (digits == 1 && value == 0) return false;
      value = value * 10 + (c - '0');
      if (++digits > 3 || value > 255) return false;
    } else if (c == '.') {
      if (digits == 0 || ++fields == 4) return false;
      digits = value = 0;
    } else {
      return false;
    }
  }
  return fields == 3 && digits > 0;
}

// The textual IPv6 forms: eight groups of up to four hex digits, one "::" standing for at least
// one group, an optional dotted IPv4 tail in place of the last two, and a non-empty zone after "%".
bool validIPv6(std::string_view s) {
  if (auto percent = s.find('%'); percent != std::string_view::npos) {
    if (percent + 1 == s.size()) return false;
    s = s.substr(0, percent);
  }
  int groups = 0;  // 16-bit groups seen
  bool ellipsis = false;
  if (s.starts_with("::")) {
    ellipsis = true;
    s.remove_prefix(2);
    if (s.empty()) return true;
  }
  while (groups < 8) {
    std::size_t digits = 0;
    while (digits < s.size() && isHexDigit(s[digits])) {
      if (++digits > 4) return false;
    }
    if (digits == 0) return false;
    if (digits < s.size() && s[digits] == '.') {
      if ((!ellipsis && groups != 6) || groups + 2 > 8) return false;
      if (!validIPv4(s)) return false;
      groups += 2;
      s = {};
      break;
    }
    ++groups;
    s.remove_prefix(digits);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return false;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis) return false;
      ellipsis = true;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return false;
  return ellipsis ? groups < 8 : groups == 8;
}

// Only an IPv6 address may stand in brackets; the address family is decided by whichever of
// ".", ":" and "%" comes first, so an IPv4 address never passes.
bool bracketedIPv6(std::string_view s) {
  auto first = s.find_first_of(".:%");
  return first != std::string_view::npos && s[first] == ':' && validIPv6(s);
}

Result<std::string> parseHost(std::string_view host) {
  if (auto open = host.rfind('['); open != std::string_view::npos) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos || close < open) return fail("missing ']' in host");
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return fail("invalid port after host");
    std::string_view hostname = host.substr(open + 1, close - open - 1);
    std::string address;
    if (auto zone = hostname.find("%25"); zone != std::string_view::npos) {
      auto head = unescapeHost(hostname.substr(0, zone), false);
      if (!head) return head;
      auto tail = unescapeHost(hostname.substr(zone), true);
      if (!tail) return tail;
      address = *head + *tail;
    } else {
      auto whole = unescapeHost(hostname, false);
      if (!whole) return whole;
      address = *whole;
    }
    if (!bracketedIPv6(address)) return fail("invalid IPv6 address in brackets");
    // Whatever stood before the "[" is not part of the host.
    return "[" + address + "]" + std::string(colonPort);
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return fail("invalid port after host");
  }
  return unescapeHost(host, false);
}

struct ParsedLink {
  std::string scheme;
  std::string host;
};

// A link holds no control character before its fragment.
Result<> checkControlCharacters(std::string_view link) {
  for (unsigned char c : link) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  return {};
}

struct SchemeSplit {
  std::string scheme;     // lower-cased; empty when the link names none
  std::string_view rest;  // what follows the scheme's ":", or the whole link without one
};

// A scheme is a letter, then letters, digits, "+", "-" and ".", up to the first ":". Text that
// does not have that shape up to a ":" names no scheme and stays in the rest.
Result<SchemeSplit> splitScheme(std::string_view link) {
  SchemeSplit out{{}, link};
  for (std::size_t i = 0; i < link.size(); ++i) {
    unsigned char c = link[i];
    if (isAsciiAlpha(c)) continue;
    if (isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      out.scheme = link.substr(0, i);
      out.rest = link.substr(i + 1);
    }
    break;
  }
  for (char& c : out.scheme) c = toLowerAscii(c);
  return out;
}

// Whether what follows the scheme is opaque: a scheme followed by anything but "/" (hv:abc) names
// no host.
Result<bool> isOpaque(std::string_view scheme, std::string_view rest) {
  if (rest.starts_with('/')) return false;
  if (!scheme.empty()) return true;
  // Text before the first ":" that is no scheme, with no "/" in front: a broken scheme.
  if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
    return fail("first path segment in URL cannot contain colon");
  }
  return false;
}

// The authority between "//" and the path: the host, after user information and "@" when given.
Result<std::string> parseAuthority(std::string_view authority) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (unsigned char c : userinfo) {
      if (!userinfoCharacter(c)) return fail("invalid character in user information");
    }
    if (auto ok = checkEscapes(userinfo, "user information"); !ok) return std::unexpected(ok.error());
  }
  return host;
}

// The authority, when "//" starts the rest, and the path after it; the host, empty without an
// authority. Without a scheme, "///" starts a path, not an empty authority.
Result<std::string> parseHierarchy(std::string_view rest, bool hasScheme) {
  std::string host;
  std::string_view path = rest;
  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    path = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    auto parsed = parseAuthority(authority.substr(0, slash));
    if (!parsed) return parsed;
    host = std::move(*parsed);
  }
  if (auto ok = checkEscapes(path, "path"); !ok) return std::unexpected(ok.error());
  return host;
}

// The URI rules the desktop's links are held to. Errors carry the reason only.
Result<ParsedLink> parseLink(std::string_view link) {
  std::optional<std::string_view> fragment;
  if (auto hash = link.find('#'); hash != std::string_view::npos) {
    fragment = link.substr(hash + 1);
    link = link.substr(0, hash);
  }
  if (auto ok = checkControlCharacters(link); !ok) return std::unexpected(ok.error());
  auto split = splitScheme(link);
  if (!split) return std::unexpected(split.error());

  ParsedLink out{std::move(split->scheme), {}};
  // The query is ignored and not checked.
  std::string_view rest = split->rest.substr(0, split->rest.find('?'));
  auto opaque = isOpaque(out.scheme, rest);
  if (!opaque) return std::unexpected(opaque.error());
  if (!*opaque) {
    auto host = parseHierarchy(rest, !out.scheme.empty());
    if (!host) return std::unexpected(host.error());
    out.host = std::move(*host);
  }
  if (fragment) {
    if (auto ok = checkEscapes(*fragment, "fragment"); !ok) return std::unexpected(ok.error());
  }
  return out;
}

// The link as an error text may show it: the scheme and "//" stay, everything after them, where
// the token lives, becomes "***". A link without a valid scheme is masked whole.
std::string maskLink(std::string_view link) {
  std::size_t i = 0;
  while (i < link.size() && (isAsciiAlpha(link[i]) || (i > 0 && (isAsciiDigit(link[i]) || link[i] == '+' ||
                                                            link[i] == '-' || link[i] == '.')))) {
    ++i;
  }
  if (i == 0 || i == link.size() || link[i] != ':') return "***";
  std::string shown(link.substr(0, i + 1));
  if (link.substr(i + 1).starts_with("//")) shown += "//";
  return shown + "***";
}

// The UTF-8 forms of the characters with the White_Space property.
constexpr std::array<std::string_view, 25> whiteSpace{
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Removes white space at both ends. Matching whole encoded characters leaves every other byte,
// including ones that are not valid UTF-8, exactly as it was.
std::string_view trimWhiteSpace(std::string_view s) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view w : whiteSpace) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        trimmed = true;
      }
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        trimmed = true;
      }
    }
  }
  return s;
}

}  // namespace

Result<std::string> parseHvURL(std::string_view link) {
  auto parsed = parseLink(link);
  if (!parsed) return fail("parse \"" + maskLink(link) + "\": " + parsed.error().message);
  if (parsed->scheme != "hv") return fail("expected hv://<token>");
  std::string token(trimWhiteSpace(parsed->host));
  if (token.empty()) return fail("missing token (expected hv://<token>)");
  return token;
}

}  // namespace hv
