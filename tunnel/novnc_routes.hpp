#pragma once
// The routing table of the VNC page's server.

#include <memory>
#include <string_view>
#include <vector>

#include "tunnel/content_type.hpp"
#include "tunnel/resource_tree.hpp"
#include "tunnel/web_server.hpp"

namespace hv::tunnel {

// Where the browser's first request is sent: the client page, connecting at once to /websockify.
inline constexpr std::string_view noVNCPage = "/novnc/vnc.html?autoconnect=1&path=/websockify";

// "/novnc/" serves `tree`, "/websockify" and "/websockify/" go to the two WebSocket handlers, and
// every other path is redirected to noVNCPage.
std::vector<Route> noVNCRoutes(ResourceTree tree, std::shared_ptr<Handler> websocket,
                               std::shared_ptr<Handler> websocketSubtree, RegisteredTypes registered);

}  // namespace hv::tunnel
