#pragma once
// The relay endpoint table and the failover between its entries, apart from the real network and
// clock so that the rules can be exercised alone.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "relay/dial.hpp"

namespace hv::relay {

inline constexpr std::int64_t holdOffSeconds = 600;
inline constexpr int attemptsPerEndpoint = 2;

struct EndpointTable {
  std::mutex mutex;  // guards retryAfter of both entries, reached and aheadMissed
  std::array<relayEndpoint, 2> endpoints;  // primary, then fallback
  // Per entry: the last attempt of this process on it connected. Only a dial ahead reads it.
  std::array<bool, 2> reached{};
  // A dial ahead has failed an attempt: later ones go only to an entry that is reached.
  bool aheadMissed = false;
};

// The process-wide table, built from the endpoints this program was built with.
EndpointTable& relayEndpoints();

// Connects to one endpoint of the table. It reads the endpoint's host and port, which never
// change; its retryAfter belongs to the table's lock.
using AttemptFunction = std::function<Result<std::unique_ptr<Connection>>(const relayEndpoint& endpoint)>;
// The current time in whole seconds, on the clock retryAfter is kept on.
using EndpointClock = std::function<std::int64_t()>;

// dial() over any table, attempt and clock.
Result<std::unique_ptr<Connection>> dialWith(EndpointTable& table, const AttemptFunction& attempt,
                                             const EndpointClock& now);

// dialAhead() over any table, attempt and clock.
Result<std::unique_ptr<Connection>> dialAheadWith(EndpointTable& table, const AttemptFunction& attempt,
                                                  const EndpointClock& now);

}  // namespace hv::relay
