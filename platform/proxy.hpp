#pragma once
// The proxy setting of the user's desktop or system, for where the environment names none.

#include <string>
#include <string_view>
#include <vector>

namespace hv::platform {

// The proxies the system's setting names for `url` ("https://host:port/"), in the order it
// prefers them, each as "scheme://host:port" (http, socks, socks5, ...) or "direct://" for a
// direct connection; empty when the system names nothing or cannot be asked.
std::vector<std::string> systemProxies(std::string_view url);

}  // namespace hv::platform
