#pragma once
// Content types the system has registered for file name extensions.

#include <optional>
#include <string>
#include <string_view>

namespace hv::platform {

// The content type registered for `extension` (with its dot, as ".css"), if any.
std::optional<std::string> registeredContentType(std::string_view extension);

}  // namespace hv::platform
