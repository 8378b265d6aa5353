#include "platform/proxy.hpp"

namespace hv::platform {

std::vector<std::string> systemProxies(std::string_view) { return {}; }

}  // namespace hv::platform
