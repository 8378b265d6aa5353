#pragma once
// Reading an "hv://<access-token>" link as the desktop hands it over.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv {

// The access token of an "hv://<access-token>" link. A link the URI rules reject fails with a
// text that names the link with its token masked, and the reason.
Result<std::string> parseHvURL(std::string_view link);

}  // namespace hv
