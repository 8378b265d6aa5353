#include "platform/content_types.hpp"

#include <map>

#include "base/text_lines.hpp"
#include "platform/linux/read_file.hpp"

namespace hv::platform {

namespace {

// "type ext1 ext2 ..." per line, "#" starting a comment; a later line wins for an extension. Read
// without iostreams, whose locale machinery would otherwise sit in every tunnel's memory.
std::map<std::string, std::string, std::less<>> readMimeTypes(const char* path) {
  std::map<std::string, std::string, std::less<>> types;
  std::string text = readWholeFile(path).value_or("");
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    std::string_view type = nextField(line);
    if (type.empty() || type.starts_with('#')) continue;
    for (auto extension = nextField(line); !extension.empty() && !extension.starts_with('#');
         extension = nextField(line)) {
      std::string key(1, '.');
      key.append(extension);
      types[std::move(key)] = std::string(type);
    }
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
