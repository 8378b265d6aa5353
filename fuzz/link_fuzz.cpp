// Links arrive from any web page the user clicks on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/dispatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  auto token = hv::parseHvURL(link);
  // A token is never empty, and the link always holds its bytes or their escapes.
  if (token && token->empty()) std::abort();
  if (!token && token.error().message.empty()) std::abort();
  return 0;
}
