#pragma once
// Header values as the web server reads them: blanks around items, comma-separated lists, and
// the standard library's strings handed to Beast's.

#include <string_view>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace hv::web {

// The standard library's text as Beast's, for header lookups.
inline boost::beast::string_view beastView(std::string_view text) { return {text.data(), text.size()}; }

// `text` without the spaces and tabs around it.
inline std::string_view trimOWS(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The items between the commas of `list`, each trimmed, empty ones and quotes kept as they are.
// Beast's token_list would stop at the first item that is not a token ("\"tag\"", "0 - 5").
inline std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> items;
  while (true) {
    auto comma = list.find(',');
    items.push_back(trimOWS(list.substr(0, comma)));
    if (comma == std::string_view::npos) return items;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace hv::web
