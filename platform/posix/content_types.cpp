#include "platform/content_types.hpp"

#include <fstream>
#include <map>
#include <sstream>

namespace hv::platform {

namespace {

// "type ext1 ext2 ..." per line, "#" starting a comment; a later line wins for an extension.
std::map<std::string, std::string, std::less<>> readMimeTypes(const char* path) {
  std::map<std::string, std::string, std::less<>> types;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string type, extension;
    if (!(fields >> type) || type.starts_with('#')) continue;
    while (fields >> extension && !extension.starts_with('#')) types["." + extension] = type;
  }
  return types;
}

}  // namespace

std::optional<std::string> registeredContentType(std::string_view extension) {
  static const auto types = readMimeTypes("/etc/mime.types");
  auto it = types.find(extension);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

}  // namespace hv::platform
