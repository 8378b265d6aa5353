#pragma once
// A relay connection dialed ahead of the client that will use it. Each new relay connection costs
// the TCP and TLS round trips before its first byte; a connection already dialed when the user's
// client connects leaves only the tunnel's own handshake to wait for.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.hpp"
#include "platform/boot_clock.hpp"
#include "relay/frame.hpp"

namespace hv::tunnel {

using RelayDial = std::function<Result<std::unique_ptr<relay::Connection>>()>;
// The clock a spare's age is read on: one that counts the machine's sleep.
using AgeClock = std::function<platform::BootClock::time_point()>;

struct SpareTimes {
  // How long a spare may wait unused before it is closed (and dialed afresh while still wanted).
  // A NAT or load balancer on the way may forget a silent connection without telling either end
  // (after 4 minutes and more, commonly): a spare is retired well before. A relay that closes
  // idle connections sooner says so, and the spare's watch notices at once. Time the machine
  // slept counts: a spare dialed before a sleep is never handed out after it.
  std::chrono::milliseconds maxIdle = std::chrono::seconds(60);
  // How long after the link's last connection opened or ended a spare is still kept: long enough
  // for a browser's further connections and for an RDP client's reconnection (about 5 s apart).
  std::chrono::milliseconds warmAfter = std::chrono::seconds(10);
  // A relay that closes a spare sooner than this closes idle connections at once: the link then
  // dials each tunnel's connection when it is needed.
  std::chrono::milliseconds shortestUsefulLife = std::chrono::seconds(1);
};

// A relay that closes this many spares in a row while they wait closes idle connections sooner
// than they are of use: the link then dials each tunnel's connection when it is needed, instead
// of costing the relay a TLS session (and the log a line) each time it closes one.
inline constexpr int sparesClosedBeforeOnDemand = 2;

// At most one relay connection, dialed and verified, on which nothing has been sent. The first is
// dialed as soon as the link is known; after that one is kept while the link's connections come
// and go, and none once the link has been quiet for `warmAfter`. After a dial ahead fails, the
// next waits for a client to take a connection: a relay in trouble sees one attempt per client.
class SpareRelay {
 public:
  // `dialAhead` dials the spares, which nobody waits for yet; `dial` the connections a client
  // waits for, when no spare is ready or one fails before carrying anything.
  // `age` reads the clock a spare's age goes by.
  SpareRelay(RelayDial dial, RelayDial dialAhead, SpareTimes times = {}, AgeClock age = platform::BootClock::now);
  // Closes the spare, if any, with TLS's closing alert.
  ~SpareRelay();
  SpareRelay(const SpareRelay&) = delete;
  SpareRelay& operator=(const SpareRelay&) = delete;

  // A connection for a tunnel the user's client just opened: the spare when one is ready (or the
  // one being dialed) and not past its time, else one dialed now. A spare that fails its first write, or that the relay
  // has closed, is replaced by a fresh dial behind the caller's back.
  Result<std::unique_ptr<relay::Connection>> take();

  // The link is refused or done: the spare is closed and no other is dialed.
  void retire();

  // A dial function that takes from this spare: for the tunnel's and the bridge's dial hooks.
  static RelayDial dialFrom(std::shared_ptr<SpareRelay> spare);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::jthread dialer_;
};

}  // namespace hv::tunnel
