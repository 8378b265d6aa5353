#include "relay/dial.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>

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

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EndpointTable& relayEndpoints() {
  static EndpointTable table{{}, {builtInEndpoint(HV_RELAY_PRIMARY), builtInEndpoint(HV_RELAY_FALLBACK)}};
  return table;
}

Result<std::unique_ptr<Connection>> dialWith(EndpointTable& table, const AttemptFunction& attempt,
                                             const UnixClock& now) {
  // What a proxy said is all the user can act on, so the last such failure is kept.
  std::optional<Error> proxyFailure;
  for (relayEndpoint& endpoint : table.endpoints) {
    {
      std::lock_guard lock(table.mutex);
      if (endpoint.retryAfter > now()) continue;
    }
    for (int i = 0; i < attemptsPerEndpoint; ++i) {
      auto conn = attempt(endpoint);
      if (conn) {
        std::lock_guard lock(table.mutex);
        endpoint.retryAfter = 0;
        return conn;
      }
      if (conn.error().kind == ErrorKind::proxy) proxyFailure = conn.error();
    }
    std::lock_guard lock(table.mutex);
    endpoint.retryAfter = now() + holdOffSeconds;
  }
  // With every endpoint failing, holding any off would only make the next dial fail sooner.
  {
    std::lock_guard lock(table.mutex);
    for (relayEndpoint& endpoint : table.endpoints) endpoint.retryAfter = 0;
  }
  if (proxyFailure) return std::unexpected(wrap("unable to connect", *proxyFailure));
  return fail("unable to connect");
}

Result<std::unique_ptr<Connection>> dial() {
  // The first dial builds the TLS client's shared set-up (milliseconds of library work) on a
  // second thread while the relay's name is looked up and connected; it is joined before returning.
  static std::atomic<bool> prepared{false};
  std::future<void> preparing;
  if (!prepared.exchange(true)) {
    try {
      preparing = std::async(std::launch::async, platform::prepareTlsClient);
    } catch (const std::system_error&) {
      // No thread to spare: the first handshake builds it instead.
    }
  }
  return dialWith(
      relayEndpoints(),
      [](const relayEndpoint& endpoint) { return attemptConnection(HostPort{endpoint.host, endpoint.port}); },
      unixNow);
}

}  // namespace hv::relay
