// File contents typed by sniffing, and file names typed by extension: the input is a name, a NUL,
// then the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "web/content_type.hpp"
#include "web/mime_sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view type = hv::web::sniffContentType(input);
  if (type.empty()) std::abort();
  // Only the first bytes count.
  if (input.size() > hv::web::sniffLength &&
      hv::web::sniffContentType(input.substr(0, hv::web::sniffLength)) != type)
    std::abort();

  auto nul = input.find('\0');
  std::string_view name = input.substr(0, nul);
  std::string_view contents = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
  hv::web::RegisteredTypes registered = [](std::string_view extension) -> std::optional<std::string> {
    if (extension == ".js") return "text/plain";
    if (extension == ".txt") return "text/plain";
    return std::nullopt;
  };
  if (hv::web::contentTypeOf(name, contents, registered).empty()) std::abort();
  return 0;
}
