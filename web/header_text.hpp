#pragma once
// Header values as the web server reads them: blanks around items and comma-separated lists
// (base/ascii.hpp), and the standard library's strings handed to Beast's.

#include <string_view>

#include <boost/beast/core/string.hpp>

#include "base/ascii.hpp"

namespace hv::web {

// The standard library's text as Beast's, for header lookups.
inline boost::beast::string_view beastView(std::string_view text) { return {text.data(), text.size()}; }

using hv::splitList;
using hv::trimOWS;

}  // namespace hv::web
