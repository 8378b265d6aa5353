/*
 * Builds the route list of the noVNC page server. Embedded files are served under /novnc/, the two
 * WebSocket paths go to the handlers the caller gives, and a catch-all handler redirects
 * everything else to the client page.
 */
#include "novnc/routes.hpp"

#include "web/file_server.hpp"
#include "web/http_reply.hpp"

namespace hv::novnc {

using namespace web;

namespace {

// Sends whatever reaches it to the client page, whatever the method or path.
class PageRedirect final : public Handler {
 public:
  // The result of send is discarded, so a failed write goes unreported here.
  void ServeHTTP(ResponseWriter& response, const Request& request) override {
    (void)response.send(redirectResponse(request, http::status::found, noVNCPage));
  }
};

}  // namespace

std::vector<Route> noVNCRoutes(ResourceTree tree, std::shared_ptr<Handler> websocket,
                               std::shared_ptr<Handler> websocketSubtree, RegisteredTypes registered) {
  std::vector<Route> routes;
  routes.push_back({"/novnc/", std::make_shared<FileServer>(std::move(tree), "/novnc/", std::move(registered))});
  // The exact path and the subtree get separate entries, so both "/websockify" and paths below it
  // reach a WebSocket handler.
  routes.push_back({"/websockify", std::move(websocket)});
  routes.push_back({"/websockify/", std::move(websocketSubtree)});
  routes.push_back({"/", std::make_shared<PageRedirect>()});
  return routes;
}

}  // namespace hv::novnc
