#include "platform/content_types.hpp"

#include <map>

#include "platform/linux/read_file.hpp"

namespace hv::platform {

namespace {

// The next blank-separated field of `line`, taken off its front; empty at the line's end.
std::string_view nextField(std::string_view& line) {
  constexpr std::string_view blanks = " \t\r\v\f";
  auto start = line.find_first_not_of(blanks);
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  auto end = std::min(line.find_first_of(blanks, start), line.size());
  std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

// "type ext1 ext2 ..." per line, "#" starting a comment; a later line wins for an extension. Read
// without iostreams, whose locale machinery would otherwise sit in every tunnel's memory.
std::map<std::string, std::string, std::less<>> readMimeTypes(const char* path) {
  std::map<std::string, std::string, std::less<>> types;
  std::string text = readWholeFile(path).value_or("");
  std::string_view rest = text;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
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
