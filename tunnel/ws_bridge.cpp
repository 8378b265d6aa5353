#include "tunnel/ws_bridge.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.hpp"
#include "notify/notify.hpp"
#include "relay/dial.hpp"
#include "tunnel/completion_queue.hpp"

namespace hv::tunnel {

using namespace web;

namespace {

using SteadyClock = std::chrono::steady_clock;

std::atomic<bool> pumping{false};

// Where the two pumps and the idle watchdog report that they stopped, each at most once; the first
// report ends the bridge.
using BridgeEnds = CompletionQueue<Error, 3>;

std::int64_t nowTicks() { return SteadyClock::now().time_since_epoch().count(); }

std::string requestPath(const Request& request) {
  std::string_view target(request.target().data(), request.target().size());
  return std::string(target.substr(0, target.find('?')));
}

// The page speaks RFB in binary messages only; anything else carries nothing for the server.
bool carriesData(const WsMessage& message) {
  return message.type == WsMessageType::binary && !message.payload.empty();
}

// Sends `first` and the messages that arrived with it, each as its own frame, in as few writes as
// `batch` holds them; nothing waits for a message still on its way. A read failure met on the way
// is left in `readFailure`, to be reported once the messages before it have gone.
Result<> sendWithArrived(WebSocket& ws, relay::Connection& relay, relay::FrameBatch& batch,
                         std::span<const std::uint8_t> first, std::atomic<std::int64_t>& lastActivity,
                         std::optional<Error>& readFailure) {
  // Too large for any frame: writeFramed refuses it and writes nothing.
  if (!batch.append(relay::dataFrame, first)) return relay::writeFramed(relay, relay::dataFrame, first);
  for (;;) {
    auto next = ws.readBufferedMessage();
    if (!next) {
      readFailure = next.error();
      break;
    }
    if (!*next) break;
    if (!carriesData(**next)) continue;
    lastActivity.store(nowTicks());
    if (batch.append(relay::dataFrame, (*next)->payload)) continue;
    if (auto sent = relay::writeFrames(relay, batch); !sent) return sent;
    if (!batch.append(relay::dataFrame, (*next)->payload)) {
      return relay::writeFramed(relay, relay::dataFrame, (*next)->payload);
    }
  }
  return relay::writeFrames(relay, batch);
}

// Browser to relay: each binary message with data leaves as a data frame, with the messages that
// arrived together with it. A failure closes the relay connection, which ends the other pump's read.
void pumpBrowserToRelay(WebSocket& ws, relay::Connection& relay, std::atomic<std::int64_t>& lastActivity,
                        BridgeEnds& done) {
  auto stop = [&](const Error& cause) {
    done.post(cause);
    HV_LOG("WebSocket -> tunnel error:", cause);
    relay.close();
  };
  relay::FrameBatch batch(relay::frameHeaderSize + relay::maxFramePayload);
  for (;;) {
    auto message = ws.readMessage();
    if (!message) return stop(message.error());
    if (!carriesData(*message)) continue;
    lastActivity.store(nowTicks());
    std::optional<Error> readFailure;
    if (auto sent = sendWithArrived(ws, relay, batch, message->payload, lastActivity, readFailure); !sent) {
      return stop(sent.error());
    }
    if (readFailure) return stop(*readFailure);
  }
}

// Relay to browser: each data frame with a payload becomes one binary message; every other frame
// goes to `handleSpecialFrame`.
void pumpRelayToBrowser(relay::Connection& relay, WebSocket& ws, const BridgeEnvironment& environment,
                        std::atomic<std::int64_t>& lastActivity, BridgeEnds& done) {
  relay::FrameBuffer frame;  // one buffer for the life of the pump
  for (;;) {
    if (auto got = relay::readFramed(relay, frame); !got) {
      done.post(got.error());
      HV_LOG("Tunnel -> WebSocket error:", got.error());
      return;
    }
    if (frame.type != relay::dataFrame) {
      // On this thread on purpose: the screen waits while the user reads the box.
      environment.handleSpecialFrame(frame.type, frame.payload());
      continue;
    }
    if (frame.size == 0) continue;
    lastActivity.store(nowTicks());
    if (auto sent = ws.writeBinary(frame.payload()); !sent) {
      done.post(sent.error());
      HV_LOG("Tunnel -> WebSocket error:", sent.error());
      return;
    }
  }
}

// Wakes the idle watchdog at once when the bridge ends for another reason.
class WatchdogStop {
 public:
  void request() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    wake_.notify_all();
  }

  // Waits for `period`; true when a stop was requested meanwhile.
  bool waitFor(std::chrono::milliseconds period) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, period, [&] { return stopped_; });
  }

 private:
  std::mutex mutex_;  // guards stopped_
  std::condition_variable wake_;
  bool stopped_ = false;
};

// A still screen and an idle user send nothing, and the page has no keepalive: without a limit a
// forgotten tab would keep the tunnel open for good.
void watchIdle(const BridgeEnvironment& environment, const std::atomic<std::int64_t>& lastActivity,
               BridgeEnds& done, WatchdogStop& stop) {
  auto limit = std::chrono::duration_cast<SteadyClock::duration>(environment.idleLimit).count();
  for (;;) {
    if (stop.waitFor(environment.idleCheckEvery)) return;
    if (nowTicks() - lastActivity.load() > limit) {
      done.post(Error{"no data for longer than the idle limit"});
      return;
    }
  }
}

}  // namespace

void noteBridgePumping() { pumping.store(true); }

bool bridgePumping() { return pumping.load(); }

BridgeEnvironment realBridgeEnvironment(std::shared_ptr<Outcome> outcome) {
  BridgeEnvironment environment;
  environment.dial = [] { return relay::dial(); };
  environment.handleSpecialFrame = [](std::uint8_t type, std::span<const std::uint8_t> payload) {
    notify::handleSpecialFrame(type, payload);
  };
  environment.reportOutcome = [outcome = std::move(outcome)](int status) { outcome->report(status); };
  environment.pumpingStarted = [] { noteBridgePumping(); };
  return environment;
}

std::shared_ptr<web::Handler> newVNCWebSocketHandler(std::string token, std::shared_ptr<Outcome> outcome) {
  return std::make_shared<vncWSHandler>(std::move(token), realBridgeEnvironment(std::move(outcome)));
}

vncWSHandler::vncWSHandler(std::string token, BridgeEnvironment environment)
    : token(std::move(token)), environment_(std::move(environment)) {}

void vncWSHandler::ServeHTTP(ResponseWriter& response, const Request& request) {
  HV_LOG("WS request received:", requestPath(request), "from", response.remoteAddress());

  auto ws = upgrade(response, request);
  if (!ws) {
    HV_LOG("WebSocket upgrade failed:", ws.error());
    return;
  }

  auto relay = environment_.dial();
  if (!relay) {
    HV_LOG("TLS connect failed:", relay.error());
    (*ws)->close();
    return;
  }
  HV_LOG("TLS connect succeeded");

  if (auto sent = relay::sendTokenHandshake(**relay, token); !sent) {
    HV_LOG("Handshake failed:", sent.error());
    (*relay)->close();
    (*ws)->close();
    return;
  }
  HV_LOG("Handshake succeeded");

  // Give the relay a moment to join the tunnel to the VNC server before the page's bytes arrive.
  std::this_thread::sleep_for(environment_.settle);
  pumpBridge(**ws, **relay, environment_);
}

void pumpBridge(WebSocket& ws, relay::Connection& relay, const BridgeEnvironment& environment) {
  // Shared by the two pumps and the watchdog: when data last went either way.
  std::atomic<std::int64_t> lastActivity{nowTicks()};
  BridgeEnds done;
  WatchdogStop watchdogStop;
  // What the libraries throw on one of these threads ends the bridge as a failure would.
  auto guarded = [&](auto work) {
    return [&done, work] {
      try {
        work();
      } catch (const std::exception& e) {
        HV_LOG("bridge failed:", e.what());
        done.post(Error{e.what()});
      }
    };
  };
  std::thread browserToRelay, relayToBrowser, watchdog;
  try {
    browserToRelay = std::thread(guarded([&] { pumpBrowserToRelay(ws, relay, lastActivity, done); }));
    relayToBrowser = std::thread(guarded([&] { pumpRelayToBrowser(relay, ws, environment, lastActivity, done); }));
    watchdog = std::thread(guarded([&] { watchIdle(environment, lastActivity, done, watchdogStop); }));
  } catch (const std::system_error& e) {
    // Out of threads: this WebSocket is dropped, and the threads already running are let go of.
    HV_LOG("no thread for the bridge:", e.what());
    watchdogStop.request();
    relay.close();
    ws.close();
    for (std::thread* started : {&browserToRelay, &relayToBrowser, &watchdog}) {
      if (started->joinable()) started->join();
    }
    return;
  }

  environment.pumpingStarted();
  done.next();
  environment.reportOutcome(0);

  // End both connections so every thread can be joined.
  watchdogStop.request();
  relay.close();
  ws.close();
  browserToRelay.join();
  relayToBrowser.join();
  watchdog.join();
}

}  // namespace hv::tunnel
