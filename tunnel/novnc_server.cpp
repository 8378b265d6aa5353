#include "tunnel/novnc_server.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "launch.hpp"
#include "novnc/tree.hpp"
#include "platform/system.hpp"
#include "tunnel/bridge_watch.hpp"
#include "tunnel/novnc_routes.hpp"
#include "tunnel/ws_bridge.hpp"

namespace hv::tunnel {

namespace {

using namespace std::chrono_literals;

// A page that has not got a bridge pumping by then is not going to: the browser never opened it,
// or the relay keeps refusing. The user may retry from the page for a while after a failure.
constexpr auto firstBridgeWait = 5min;
constexpr auto waitAfterFailedBridge = 3min;
constexpr auto watchEvery = 5s;

// Counts a WebSocket request as an attempt for as long as it is handled. A bridge that pumps
// never returns from ServeHTTP, so an attempt that ends has failed.
class WatchedHandler final : public Handler {
 public:
  WatchedHandler(std::shared_ptr<Handler> inner, std::shared_ptr<BridgeWatch> watch)
      : inner(std::move(inner)), watch(std::move(watch)) {}

  void ServeHTTP(ResponseWriter& response, const Request& request) override {
    watch->attemptStarted();
    struct Ended {
      BridgeWatch& watch;
      ~Ended() { watch.attemptEnded(BridgeWatch::Clock::now()); }
    } ended{*watch};
    inner->ServeHTTP(response, request);
  }

 private:
  std::shared_ptr<Handler> inner;
  std::shared_ptr<BridgeWatch> watch;
};

[[noreturn]] void watchBridges(std::shared_ptr<BridgeWatch> watch) {
  for (;;) {
    std::this_thread::sleep_for(watchEvery);
    if (watch->expired(BridgeWatch::Clock::now(), bridgePumping())) {
      HV_LOG("no VNC connection is running and none is being made: ending");
      platform::exitProcess(0);
    }
  }
}

}  // namespace

Result<> runNoVNC(std::string_view token) {
  auto tree = ResourceTree::open(novnc::entries(), "novnc");
  if (!tree) return std::unexpected(wrap("failed to load embedded noVNC directory", tree.error()));

  auto watch = std::make_shared<BridgeWatch>(BridgeWatch::Clock::now(), firstBridgeWait, waitAfterFailedBridge);
  auto watched = [&](std::shared_ptr<Handler> handler) {
    return std::make_shared<WatchedHandler>(std::move(handler), watch);
  };
  auto routes = noVNCRoutes(std::move(*tree), watched(newVNCWebSocketHandler(std::string(token))),
                            watched(newVNCWebSocketHandler(std::string(token))), systemRegisteredTypes());
  auto server = std::make_shared<WebServer>(std::move(routes));
  auto port = server->listen();
  if (!port) return std::unexpected(wrap("failed to open local port for noVNC", port.error()));

  std::thread([server] {
    if (auto served = server->serve(); !served) HV_LOG("noVNC HTTP server failed:", served.error());
  }).detach();
  std::thread(watchBridges, watch).detach();

  if (auto opened = openURL("http://127.0.0.1:" + std::to_string(*port) + "/"); !opened)
    return std::unexpected(wrap("failed to open browser for noVNC", opened.error()));

  // The process ends from the bridge (or the watch); this thread has nothing more to do.
  for (;;) std::this_thread::sleep_for(24h);
}

}  // namespace hv::tunnel
