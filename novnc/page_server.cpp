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
#include "tunnel/outcome.hpp"
#include "tunnel/ws_bridge.hpp"

namespace hv::novnc {

namespace {

using namespace std::chrono_literals;
using web::Handler;
using web::Request;
using web::ResponseWriter;

// A page that has not got a bridge pumping by then is not going to: the browser never opened it,
// or the relay keeps refusing. The user may retry from the page for a while after a failure.
constexpr auto firstBridgeWait = 5min;
constexpr auto waitAfterFailedBridge = 3min;
constexpr auto watchEvery = 5s;

// Counts a WebSocket request as an attempt for as long as it is handled. A bridge that pumped has
// reported the page's outcome before it returns, so an attempt that ends unreported has failed.
class WatchedHandler final : public Handler {
 public:
  WatchedHandler(std::shared_ptr<Handler> inner, std::shared_ptr<BridgeWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  void ServeHTTP(ResponseWriter& response, const Request& request) override {
    watch_->attemptStarted();
    struct Ended {
      BridgeWatch& watch;
      ~Ended() { watch.attemptEnded(BridgeWatch::Clock::now()); }
    } ended{*watch_};
    inner_->ServeHTTP(response, request);
  }

 private:
  std::shared_ptr<Handler> inner_;
  std::shared_ptr<BridgeWatch> watch_;
};

void watchBridges(std::shared_ptr<BridgeWatch> watch, std::shared_ptr<tunnel::Outcome> outcome) {
  for (;;) {
    std::this_thread::sleep_for(watchEvery);
    if (watch->expired(BridgeWatch::Clock::now(), tunnel::bridgePumping())) {
      HV_LOG("no VNC connection is running and none is being made: ending");
      return outcome->report(0);
    }
  }
}

}  // namespace

Result<int> runNoVNC(std::string_view token) {
  auto tree = web::ResourceTree::open(entries(), "novnc");
  if (!tree) return std::unexpected(wrap("failed to load embedded noVNC directory", tree.error()));

  auto outcome = std::make_shared<tunnel::Outcome>();
  auto watch = std::make_shared<BridgeWatch>(BridgeWatch::Clock::now(), firstBridgeWait, waitAfterFailedBridge);
  auto watched = [&](std::shared_ptr<Handler> handler) {
    return std::make_shared<WatchedHandler>(std::move(handler), watch);
  };
  auto routes = noVNCRoutes(std::move(*tree), watched(tunnel::newVNCWebSocketHandler(std::string(token), outcome)),
                            watched(tunnel::newVNCWebSocketHandler(std::string(token), outcome)),
                            web::systemRegisteredTypes());
  auto server = std::make_shared<web::WebServer>(std::move(routes));
  auto port = server->listen();
  if (!port) return std::unexpected(wrap("failed to open local port for noVNC", port.error()));

  std::thread([server] {
    if (auto served = server->serve(); !served) HV_LOG("noVNC HTTP server failed:", served.error());
  }).detach();
  std::thread(watchBridges, watch, outcome).detach();

  if (auto opened = openURL("http://127.0.0.1:" + std::to_string(*port) + "/"); !opened)
    return std::unexpected(wrap("failed to open browser for noVNC", opened.error()));

  // The bridge reports once it has ended, or the watch once none came.
  return outcome->wait();
}

}  // namespace hv::novnc
