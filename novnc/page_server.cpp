#include "novnc/page_server.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "desktop/launch.hpp"
#include "log/log.hpp"
#include "novnc/bridge_watch.hpp"
#include "novnc/routes.hpp"
#include "novnc/tree.hpp"
#include "relay/dial.hpp"
#include "tunnel/spare_relay.hpp"
#include "tunnel/ws_bridge.hpp"

namespace hv::novnc {

namespace {

using namespace std::chrono_literals;

// A page that has not got a bridge pumping by then is not going to: the browser never opened it,
// or the relay keeps refusing. The user may retry from the page for a while after a failure, and a
// reloaded page opens its new WebSocket within moments of closing the old one.
constexpr BridgeWatch::Waits bridgeWaits{
    .firstBridge = 5min,
    .afterFailure = 3min,
    .afterLastBridge = 5s,
};

tunnel::BridgeCourse courseFor(const std::shared_ptr<BridgeWatch>& watch) {
  return tunnel::BridgeCourse{
      .requestStarted = [watch] { watch->requestStarted(); },
      .requestFailed = [watch] { watch->requestFailed(BridgeWatch::Clock::now()); },
      .pumpingStarted = [watch] { watch->pumpingStarted(); },
      .pumpingEnded = [watch] { watch->pumpingEnded(BridgeWatch::Clock::now()); },
  };
}

}  // namespace

Result<int> runNoVNC(std::string_view token, std::shared_ptr<tunnel::SpareRelay> spare) {
  auto tree = web::ResourceTree::open(entries(), "novnc");
  if (!tree) return std::unexpected(wrap("failed to load embedded noVNC directory", tree.error()));

  // From the moment the page is served, its bridge's relay connection is ready and waiting.
  if (!spare) spare = std::make_shared<tunnel::SpareRelay>(relay::dial, relay::dialAhead);
  auto dial = tunnel::SpareRelay::dialFrom(spare);
  auto watch = std::make_shared<BridgeWatch>(BridgeWatch::Clock::now(), bridgeWaits);
  auto routes = noVNCRoutes(std::move(*tree), tunnel::newVNCWebSocketHandler(std::string(token), courseFor(watch), dial),
                            tunnel::newVNCWebSocketHandler(std::string(token), courseFor(watch), dial),
                            web::systemRegisteredTypes());
  web::WebServer server(std::move(routes));
  auto port = server.listen();
  if (!port) return std::unexpected(wrap("failed to open local port for noVNC", port.error()));

  // The link owns the server's thread: it stops serving and is joined before the link returns.
  std::jthread serving([&server] {
    if (auto served = server.serve(); !served) HV_LOG("noVNC HTTP server failed:", served.error());
  });
  struct StopServing {
    web::WebServer& server;
    std::jthread& serving;
    ~StopServing() {
      server.close();
      serving.join();
    }
  } stopServing{server, serving};

  if (auto opened = openURL("http://127.0.0.1:" + std::to_string(*port) + "/"); !opened)
    return std::unexpected(wrap("failed to open browser for noVNC", opened.error()));

  // Bridges come and go with the page's reloads; the link is done once none is left.
  switch (watch->wait()) {
    case BridgeWatch::Ending::neverPumped:
      HV_LOG("no VNC connection is running and none is being made: ending");
      break;
    case BridgeWatch::Ending::lastBridgeEnded:
      HV_LOG("no VNC connection has been open for", std::chrono::duration_cast<std::chrono::seconds>(
                                                          bridgeWaits.afterLastBridge).count(), "s: ending");
      break;
  }
  spare->retire();
  return 0;
}

}  // namespace hv::novnc
