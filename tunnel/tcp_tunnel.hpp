#pragma once
// Carries the local client's one connection through the relay.

#include <string_view>

#include "base/error.hpp"

namespace hv::tunnel {

// Returns only on failure; on success the calling thread blocks until the process ends.
Result<> runGenericTunnel(std::string_view protocol, std::string_view token);

}  // namespace hv::tunnel
