#pragma once
// Bridges the noVNC page's WebSocket to a relay tunnel.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "relay/frame.hpp"
#include "tunnel/http_handler.hpp"
#include "tunnel/websocket.hpp"

namespace hv::tunnel {

// A handler for one WebSocket route; every request it accepts gets its own relay tunnel for `token`.
std::shared_ptr<Handler> newVNCWebSocketHandler(std::string token);

// What a bridge reaches outside itself. The program uses the real relay, message boxes and exit;
// tests put doubles and short times in their place.
struct bridgeEnvironment {
  std::function<Result<std::unique_ptr<relay::Connection>>()> dial;
  std::function<void(std::uint8_t, std::span<const std::uint8_t>)> handleSpecialFrame;
  // Ends the process. Only a test's double returns, and the bridge then winds its threads down.
  std::function<void(int)> exitProcess;
  // Told once the pumps run, so a page that never connects is not mistaken for a live one.
  std::function<void()> pumpingStarted;
  std::chrono::milliseconds settle{150};
  std::chrono::milliseconds idleCheckEvery{5000};
  std::chrono::milliseconds idleLimit{60000};
};

bridgeEnvironment defaultBridgeEnvironment();

class vncWSHandler : public Handler {
 public:
  vncWSHandler(std::string token, bridgeEnvironment environment);

  // Runs on the server's thread for this request; once the bridge pumps, the process ends from here.
  void ServeHTTP(ResponseWriter& response, const Request& request) override;

 private:
  std::string token;
  bridgeEnvironment environment;
};

// Pumps between an open WebSocket and a relay tunnel until either side ends or both stay idle past
// the limit, then ends the process.
void pumpBridge(WebSocket& ws, relay::Connection& relay, const bridgeEnvironment& environment);

}  // namespace hv::tunnel
