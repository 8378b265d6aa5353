#include "relay/dial.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/boot_clock.hpp"
#include "platform/tls.hpp"
#include "relay/attempt.hpp"
#include "relay/dial_table.hpp"

namespace hv::relay {
namespace {

relayEndpoint builtInEndpoint(std::string_view address) {
  auto parts = splitHostPort(address);
  // The build always gives "host:port"; a broken setting leaves an endpoint that never answers.
  if (!parts) return relayEndpoint{std::string(address), "0", 0};
  return relayEndpoint{parts->host, parts->port, 0};
}

// A hold-off lasts its ten minutes of the machine's time, asleep or not, whatever the clock is set to.
std::int64_t bootSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::BootClock::now().time_since_epoch()).count();
}

Result<std::unique_ptr<Connection>> attemptEndpoint(const relayEndpoint& endpoint) {
  return attemptConnection(HostPort{endpoint.host, endpoint.port});
}

// What a dial's failed attempts leave for the user to act on: what the last proxy that failed
// said, or, when every attempt went straight to the relay, that no proxy was set for it.
class FailedAttempts {
 public:
  void add(const Error& error) {
    if (error.kind == ErrorKind::proxy) proxyFailure_ = error;
    else if (error.kind == ErrorKind::direct) direct_ = true;
    else other_ = true;
  }

  Result<std::unique_ptr<Connection>> unableToConnect() const {
    if (proxyFailure_) return std::unexpected(wrap("unable to connect", *proxyFailure_));
    if (direct_ && !other_) return fail("unable to connect (no proxy set)");
    return fail("unable to connect");
  }

 private:
  std::optional<Error> proxyFailure_;
  bool direct_ = false;  // an attempt went straight to the relay
  bool other_ = false;   // an attempt went through a proxy that did not fail, or failed otherwise
};

// The first dial of the process builds the TLS client's shared set-up (milliseconds of library
// work) on a second thread while the relay's name is looked up and connected. The caller holds
// the result until it returns, which joins that thread.
std::future<void> prepareTlsClientOnce() {
  static std::atomic<bool> prepared{false};
  if (prepared.exchange(true)) return {};
  try {
    return std::async(std::launch::async, platform::prepareTlsClient);
  } catch (const std::system_error&) {
    // No thread to spare: the first handshake builds it instead.
    return {};
  }
}

}  // namespace

EndpointTable& relayEndpoints() {
  static EndpointTable table{{}, {builtInEndpoint(HV_RELAY_PRIMARY), builtInEndpoint(HV_RELAY_FALLBACK)}};
  return table;
}

Result<std::unique_ptr<Connection>> dialWith(EndpointTable& table, const AttemptFunction& attempt,
                                             const EndpointClock& now) {
  FailedAttempts failed;
  for (std::size_t i = 0; i < table.endpoints.size(); ++i) {
    relayEndpoint& endpoint = table.endpoints[i];
    {
      std::lock_guard lock(table.mutex);
      if (endpoint.retryAfter > now()) continue;
    }
    for (int n = 0; n < attemptsPerEndpoint; ++n) {
      auto conn = attempt(endpoint);
      std::lock_guard lock(table.mutex);
      table.reached[i] = conn.has_value();
      if (conn) {
        endpoint.retryAfter = 0;
        return conn;
      }
      failed.add(conn.error());
    }
    std::lock_guard lock(table.mutex);
    endpoint.retryAfter = now() + holdOffSeconds;
  }
  // With every endpoint failing, holding any off would only make the next dial fail sooner.
  {
    std::lock_guard lock(table.mutex);
    for (relayEndpoint& endpoint : table.endpoints) endpoint.retryAfter = 0;
  }
  return failed.unableToConnect();
}

Result<std::unique_ptr<Connection>> dialAheadWith(EndpointTable& table, const AttemptFunction& attempt,
                                                  const EndpointClock& now) {
  std::optional<std::size_t> chosen;
  {
    std::lock_guard lock(table.mutex);
    auto open = [&](std::size_t i) { return table.endpoints[i].retryAfter <= now(); };
    for (std::size_t i = 0; i < table.endpoints.size() && !chosen; ++i) {
      if (open(i) && table.reached[i]) chosen = i;
    }
    for (std::size_t i = 0; i < table.endpoints.size() && !chosen && !table.aheadMissed; ++i) {
      if (open(i)) chosen = i;
    }
  }
  if (!chosen) return fail("no relay endpoint is known to answer");
  auto conn = attempt(table.endpoints[*chosen]);
  std::lock_guard lock(table.mutex);
  table.reached[*chosen] = conn.has_value();
  if (conn) {
    table.endpoints[*chosen].retryAfter = 0;
    return conn;
  }
  table.aheadMissed = true;
  FailedAttempts failed;
  failed.add(conn.error());
  return failed.unableToConnect();
}

Result<std::unique_ptr<Connection>> dial() {
  auto preparing = prepareTlsClientOnce();
  return dialWith(relayEndpoints(), attemptEndpoint, bootSeconds);
}

Result<std::unique_ptr<Connection>> dialAhead() {
  auto preparing = prepareTlsClientOnce();
  return dialAheadWith(relayEndpoints(), attemptEndpoint, bootSeconds);
}

}  // namespace hv::relay
