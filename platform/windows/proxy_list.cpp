#include "platform/windows/proxy_list.hpp"

#include <string_view>

#include "base/ascii.hpp"

namespace hv::platform::windows {
namespace {

std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from < list.size()) {
    std::size_t end = list.find_first_of("; \t\r\n", from);
    if (end == std::string_view::npos) end = list.size();
    if (end > from) parts.emplace_back(list.substr(from, end - from));
    from = end + 1;
  }
  return parts;
}

// Whether `pattern` (with "*" standing for any run of characters) matches all of `text`. On a
// mismatch only the last star is moved on, one character at a time: what the stars before it took
// can stay as it is, since that star can take anything they would have given up. So "**********x"
// costs at most a pass over the text per character, where trying every split was exponential.
bool wildcard(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, starText = 0;  // the last star, and where its run ends
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starText = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

// Every address here is an https one, so a scheme written before a pattern is dropped.
bool bypassed(const std::string& bypassList, const std::string& host, const std::string& port) {
  std::string name = toLowerAscii(host), hostPort = name + ":" + port;
  for (std::string entry : split(bypassList)) {
    entry = toLowerAscii(entry);
    if (auto scheme = entry.find("://"); scheme != std::string::npos) entry = entry.substr(scheme + 3);
    if (entry == "<local>") {
      if (name.find('.') == std::string::npos && name.find(':') == std::string::npos) return true;
      continue;
    }
    if (wildcard(entry, name) || wildcard(entry, hostPort)) return true;
  }
  return false;
}

std::vector<std::string> proxiesFor(const std::string& list) {
  std::vector<std::string> https, any, socks;
  for (const auto& entry : split(list)) {
    auto equals = entry.find('=');
    if (equals == std::string::npos) {
      // A PAC script's fallback, where the list is its answer: kept in its place.
      if (equalsIgnoringAsciiCase(entry, "DIRECT")) {
        any.push_back("direct://");
        continue;
      }
      any.push_back(entry.find("://") == std::string::npos ? "http://" + entry : entry);
      continue;
    }
    std::string scheme = toLowerAscii(entry.substr(0, equals)), address = entry.substr(equals + 1);
    if (scheme == "https") https.push_back("http://" + address);
    else if (scheme == "socks") socks.push_back("socks://" + address);
  }
  std::vector<std::string> out = https;
  out.insert(out.end(), any.begin(), any.end());
  out.insert(out.end(), socks.begin(), socks.end());
  return out;
}

}  // namespace hv::platform::windows
