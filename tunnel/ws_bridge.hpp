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
#include "web/http_handler.hpp"
#include "web/websocket.hpp"

namespace hv::tunnel {

using web::Handler;
using web::Request;
using web::ResponseWriter;
using web::WebSocket;

// How each WebSocket request of the page goes, told on the request's own thread: it starts, then
// either fails before its bridge pumps, or pumps and later ends. The page server keeps the link
// alive from these.
struct BridgeCourse {
  std::function<void()> requestStarted = [] {};
  std::function<void()> requestFailed = [] {};
  std::function<void()> pumpingStarted = [] {};
  std::function<void()> pumpingEnded = [] {};
};

// A handler for one WebSocket route; every request it accepts gets its own relay tunnel for
// `token`, and tells `course` how it goes.
std::shared_ptr<Handler> newVNCWebSocketHandler(std::string token, BridgeCourse course);
// The same, with the relay connections taken from `dial`.
std::shared_ptr<Handler> newVNCWebSocketHandler(
    std::string token, BridgeCourse course, std::function<Result<std::unique_ptr<relay::Connection>>()> dial);

// What a bridge reaches outside itself. The program uses the real relay and message boxes; tests
// put doubles and short times in their place.
struct BridgeEnvironment {
  std::function<Result<std::unique_ptr<relay::Connection>>()> dial;
  // Takes each notification on the relay pump's own thread, so it must return at once.
  std::function<void(std::uint8_t, std::span<const std::uint8_t>)> handleSpecialFrame;
  BridgeCourse course;
  std::chrono::milliseconds settle{150};
  std::chrono::milliseconds idleCheckEvery{5000};
  std::chrono::milliseconds idleLimit{60000};
};

BridgeEnvironment realBridgeEnvironment(BridgeCourse course);

class vncWSHandler : public Handler {
 public:
  vncWSHandler(std::string token, BridgeEnvironment environment);

  // Runs on the server's thread for this request, for as long as its bridge pumps.
  void ServeHTTP(ResponseWriter& response, const Request& request) override;

 private:
  std::string token;
  BridgeEnvironment environment_;
};

// Pumps between an open WebSocket and a relay tunnel until either side ends or both stay idle past
// the limit, then closes both: the page is told with its WebSocket's close whether the relay ended
// the tunnel cleanly (1000) or was cut off (1011).
// False when it could not start pumping at all (no thread to be had): the request has failed.
bool pumpBridge(WebSocket& ws, relay::Connection& relay, const BridgeEnvironment& environment);

}  // namespace hv::tunnel
