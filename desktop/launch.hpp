#pragma once
// Points the user's own client at a tunnel's loopback port.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv {

// "rdp" starts the Remote Desktop client at 127.0.0.1:port; every other protocol opens
// "<protocol>://127.0.0.1:<port>" with the desktop's default handler.
Result<> launchClient(std::string_view protocol, int port);

// Hands `url` to the desktop's default handler.
Result<> openURL(const std::string& url);

}  // namespace hv
