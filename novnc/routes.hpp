#pragma once
// The routing table of the VNC page's server.

#include <memory>
#include <string_view>
#include <vector>

#include "web/content_type.hpp"
#include "web/resource_tree.hpp"
#include "web/web_server.hpp"

namespace hv::novnc {

// Where the browser's first request is sent: the client page, connecting at once to /websockify.
inline constexpr std::string_view noVNCPage = "/novnc/vnc.html?autoconnect=1&path=/websockify";

// "/novnc/" serves `tree`, "/websockify" and "/websockify/" go to the two WebSocket handlers, and
// every other path is redirected to noVNCPage.
std::vector<web::Route> noVNCRoutes(web::ResourceTree tree, std::shared_ptr<web::Handler> websocket,
                                    std::shared_ptr<web::Handler> websocketSubtree, web::RegisteredTypes registered);

}  // namespace hv::novnc
