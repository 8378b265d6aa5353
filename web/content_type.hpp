#pragma once
// The content type a file of the embedded tree is served with.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hv::web {

// The content type the system has registered for an extension (".css"), if any.
using RegisteredTypes = std::function<std::optional<std::string>(std::string_view extension)>;

// The system's own table (platform::registeredContentType).
RegisteredTypes systemRegisteredTypes();

// The type for a file's extension (with its dot), looked up as written and then in lower case:
// the system's registered type first (a text type gains "; charset=utf-8" when it names no
// character set; a plain-text type for ".js" is ignored), then the built-in table. Empty when
// neither knows the extension.
std::string contentTypeByExtension(std::string_view extension, const RegisteredTypes& registered);

// The type for a file named `name` holding `data`: by extension, else by sniffing its first bytes.
std::string contentTypeOf(std::string_view name, std::string_view data, const RegisteredTypes& registered);

}  // namespace hv::web
