#pragma once
// Serves the embedded noVNC page on loopback and bridges its WebSocket to the relay.

#include <string_view>

#include "base/error.hpp"

namespace hv::tunnel {

// Returns only on failure; on success the calling thread blocks until the process ends.
Result<> runNoVNC(std::string_view token);

}  // namespace hv::tunnel
