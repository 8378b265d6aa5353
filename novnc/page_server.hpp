#pragma once
// Serves the embedded noVNC page on loopback and bridges its WebSocket to the relay.

#include <memory>
#include <string_view>

#include "base/error.hpp"

namespace hv::tunnel {
class SpareRelay;
}

namespace hv::novnc {

// Returns once the page's bridge has ended, or once no bridge has come in time, with the status
// the process ends with (0). Fails when the page could not be served or the browser not opened.
// The page's bridges take their relay connections from `spare`, already dialing when given, else
// from one of the page's own.
Result<int> runNoVNC(std::string_view token, std::shared_ptr<tunnel::SpareRelay> spare = nullptr);

}  // namespace hv::novnc
