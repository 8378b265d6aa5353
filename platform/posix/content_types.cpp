// Placeholder until this piece is built; it keeps the whole tree linking.
#include "platform/content_types.hpp"
namespace hv::platform {
std::optional<std::string> registeredContentType(std::string_view) { return std::nullopt; }
}
