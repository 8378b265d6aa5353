#pragma once
// Verified TLS connections to the relay, with failover between its two endpoints.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "relay/frame.hpp"

namespace hv::relay {

struct relayEndpoint {
  std::string host;          // DNS name or IP literal; also the TLS server name
  std::string port;          // decimal
  std::int64_t retryAfter;   // platform::BootClock seconds before which the endpoint is skipped; 0 = available
};

// An established, verified connection to the first endpoint that answers, or "unable to connect";
// when a proxy on the way refused or failed, "unable to connect: " and what the last one said;
// when every attempt went straight to the relay, "unable to connect (no proxy set)".
Result<std::unique_ptr<Connection>> dial();

// A connection dialed before anyone waits for it, which must not add to the load on a relay in
// trouble: one attempt, on an endpoint the process last reached; while none is reached, on the
// endpoint dial() would try first, until one such attempt has failed. Holds nothing off; fails
// as dial() does, or with "no relay endpoint is known to answer" without an attempt.
Result<std::unique_ptr<Connection>> dialAhead();

}  // namespace hv::relay
