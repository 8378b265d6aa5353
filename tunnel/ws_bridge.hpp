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
#include "tunnel/outcome.hpp"
#include "web/http_handler.hpp"
#include "web/websocket.hpp"

namespace hv::tunnel {

using web::Handler;
using web::Request;
using web::ResponseWriter;
using web::WebSocket;

// A handler for one WebSocket route; every request it accepts gets its own relay tunnel for
// `token`, and a bridge that has pumped reports its end to `outcome`.
std::shared_ptr<Handler> newVNCWebSocketHandler(std::string token, std::shared_ptr<Outcome> outcome);

// Called by a bridge once its pumps run. Safe from any thread, any number of times.
void noteBridgePumping();

// True once any bridge of this process has called noteBridgePumping.
bool bridgePumping();

// What a bridge reaches outside itself. The program uses the real relay, message boxes and the
// process's outcome; tests put doubles and short times in their place.
struct BridgeEnvironment {
  std::function<Result<std::unique_ptr<relay::Connection>>()> dial;
  std::function<void(std::uint8_t, std::span<const std::uint8_t>)> handleSpecialFrame;
  // Told the process's exit status once the bridge has ended; the bridge then winds its threads down.
  std::function<void(int)> reportOutcome;
  // Told once the pumps run, so a page that never connects is not mistaken for a live one.
  std::function<void()> pumpingStarted;
  std::chrono::milliseconds settle{150};
  std::chrono::milliseconds idleCheckEvery{5000};
  std::chrono::milliseconds idleLimit{60000};
};

BridgeEnvironment realBridgeEnvironment(std::shared_ptr<Outcome> outcome);

class vncWSHandler : public Handler {
 public:
  vncWSHandler(std::string token, BridgeEnvironment environment);

  // Runs on the server's thread for this request; once the bridge has pumped and ended, it reports the outcome.
  void ServeHTTP(ResponseWriter& response, const Request& request) override;

 private:
  std::string token;
  BridgeEnvironment environment_;
};

// Pumps between an open WebSocket and a relay tunnel until either side ends or both stay idle past
// the limit, then reports the outcome and closes both.
void pumpBridge(WebSocket& ws, relay::Connection& relay, const BridgeEnvironment& environment);

}  // namespace hv::tunnel
