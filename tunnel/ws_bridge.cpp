#include "tunnel/ws_bridge.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "log/log.hpp"
#include "notify/queue.hpp"
#include "relay/dial.hpp"
#include "relay/query.hpp"
#include "tunnel/completion_queue.hpp"

namespace hv::tunnel {

using namespace web;

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the page gets to answer the bridge's close before its connection is dropped.
constexpr auto closeAnswerWait = 1s;

// Which of the bridge's three threads stopped it, and why.
struct BridgeEnd {
  enum class By { browser, relay, idle } by;
  Error cause;
};

// Where the two pumps and the idle watchdog report that they stopped, each at most once; the first
// report ends the bridge.
using BridgeEnds = CompletionQueue<BridgeEnd, 3>;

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
    done.post({BridgeEnd::By::browser, cause});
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

// Relay to browser: each data frame with a payload becomes one binary message; a notification goes
// to `handleSpecialFrame`, which returns at once, so the screen never waits for a box; frames of
// any other type carry nothing for the user and are dropped here.
void pumpRelayToBrowser(relay::Connection& relay, WebSocket& ws, const BridgeEnvironment& environment,
                        std::atomic<std::int64_t>& lastActivity, BridgeEnds& done) {
  relay::FrameBuffer frame;  // one buffer for the life of the pump
  for (;;) {
    if (auto got = relay::readFramed(relay, frame); !got) {
      done.post({BridgeEnd::By::relay, got.error()});
      HV_LOG("Tunnel -> WebSocket error:", got.error());
      return;
    }
    if (frame.type == relay::notificationFrame) environment.handleSpecialFrame(frame.type, frame.payload());
    if (frame.type != relay::dataFrame) continue;
    if (frame.size == 0) continue;
    lastActivity.store(nowTicks());
    if (auto sent = ws.writeBinary(frame.payload()); !sent) {
      done.post({BridgeEnd::By::browser, sent.error()});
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
      done.post({BridgeEnd::By::idle, Error{"no data for longer than the idle limit"}});
      return;
    }
  }
}

// How the page learns why its bridge ended. The page's own close or failure needs no answer; a
// relay that ended between frames, or a bridge that fell idle, ends normally; a relay connection
// that was cut off in the middle of the tunnel's data did not end cleanly, and the page is told so.
std::optional<std::uint16_t> closeCodeFor(const BridgeEnd& end) {
  switch (end.by) {
    case BridgeEnd::By::browser:
      return std::nullopt;
    case BridgeEnd::By::idle:
      return wsCloseCode::normal;
    case BridgeEnd::By::relay:
      return relay::cutShort(end.cause) ? wsCloseCode::internalError : wsCloseCode::normal;
  }
  return std::nullopt;
}

// Tells the page why its bridge ended and gives it a moment to answer, so that its WebSocket
// reports the code rather than a dropped connection; the browser-to-relay pump reads the answer.
void closeHandshake(WebSocket& ws, std::uint16_t code, BridgeEnds& done, const BridgeEnd& first) {
  auto deadline = SteadyClock::now() + closeAnswerWait;
  if (!ws.sendClose(code, deadline)) return;
  if (first.by == BridgeEnd::By::browser) return;
  while (auto next = done.next(deadline)) {
    if (next->by == BridgeEnd::By::browser) return;
  }
}

}  // namespace

BridgeEnvironment realBridgeEnvironment(BridgeCourse course) {
  BridgeEnvironment environment;
  environment.dial = [] { return relay::dial(); };
  environment.handleSpecialFrame = [](std::uint8_t type, std::span<const std::uint8_t> payload) {
    notify::queueSpecialFrame(type, payload);
  };
  environment.course = std::move(course);
  return environment;
}

std::shared_ptr<web::Handler> newVNCWebSocketHandler(std::string token, BridgeCourse course) {
  return std::make_shared<vncWSHandler>(std::move(token), realBridgeEnvironment(std::move(course)));
}

std::shared_ptr<web::Handler> newVNCWebSocketHandler(
    std::string token, BridgeCourse course, std::function<Result<std::unique_ptr<relay::Connection>>()> dial) {
  auto environment = realBridgeEnvironment(std::move(course));
  environment.dial = std::move(dial);
  return std::make_shared<vncWSHandler>(std::move(token), std::move(environment));
}

vncWSHandler::vncWSHandler(std::string token, BridgeEnvironment environment)
    : token(std::move(token)), environment_(std::move(environment)) {}

void vncWSHandler::ServeHTTP(ResponseWriter& response, const Request& request) {
  HV_LOG("WS request received:", requestPath(request), "from", response.remoteAddress());
  environment_.course.requestStarted();
  // Every way out before the pumps run is a failed request.
  struct Failed {
    const BridgeCourse& course;
    bool pumped = false;
    ~Failed() {
      if (!pumped) course.requestFailed();
    }
  } failed{environment_.course};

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
  failed.pumped = pumpBridge(**ws, **relay, environment_);
}

bool pumpBridge(WebSocket& ws, relay::Connection& relay, const BridgeEnvironment& environment) {
  // A page that takes nothing for as long as the idle limit is as gone as one that sends nothing:
  // its frames' writes fail then, and the bridge's end never waits on it for longer.
  ws.setWriteLimit(environment.idleLimit);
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
        // Nothing more is said to the page: its connection is dropped.
        done.post({BridgeEnd::By::browser, Error{e.what()}});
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
    return false;
  }

  environment.course.pumpingStarted();
  BridgeEnd end = done.next();

  // End both connections so every thread can be joined.
  watchdogStop.request();
  relay.close();
  if (auto code = closeCodeFor(end)) closeHandshake(ws, *code, done, end);
  ws.close();
  environment.course.pumpingEnded();
  browserToRelay.join();
  relayToBrowser.join();
  watchdog.join();
  return true;
}

}  // namespace hv::tunnel
