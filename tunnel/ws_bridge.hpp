#pragma once
// Bridges the noVNC page's WebSocket to a relay tunnel.

#include <memory>
#include <string>

#include "tunnel/http_handler.hpp"

namespace hv::tunnel {

// A handler for one WebSocket route; every request it accepts gets its own relay tunnel for `token`.
std::shared_ptr<Handler> newVNCWebSocketHandler(std::string token);

}  // namespace hv::tunnel
