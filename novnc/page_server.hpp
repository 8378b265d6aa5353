#pragma once
// Serves the embedded noVNC page on loopback and bridges its WebSocket to the relay.

#include <string_view>

#include "base/error.hpp"

namespace hv::novnc {

// Returns once the page's bridge has ended, or once no bridge has come in time, with the status
// the process ends with (0). Fails when the page could not be served or the browser not opened.
Result<int> runNoVNC(std::string_view token);

}  // namespace hv::novnc
