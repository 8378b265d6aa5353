#pragma once
// TLS client connections to the relay.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/stream.hpp"

namespace hv::platform {

// A connected TCP socket of the system (a file descriptor or a SOCKET), handed over with its ownership.
using NativeSocket = std::intptr_t;

// TCP no-delay on; keep-alive probes after 15 s idle, every 15 s, dropped after 9 unanswered
// (where the system accepts these settings).
void configureRelaySocket(NativeSocket socket);

// Builds what every relay connection shares, so that a later tlsClient() finds it ready. Safe to
// call from any thread, any number of times.
void prepareTlsClient();

// One line for the log about what the TLS client had to settle for on this system (the older
// credentials of an old Windows), given once per process; empty otherwise. Safe from any thread.
std::string takeTlsNotice();

// Performs the TLS client handshake on `socket` (TLS 1.2 or 1.3, SNI from `host` unless it is an
// IP literal, no ALPN, no session reuse, no client certificate, no RSA key exchange, no 3DES) and
// verifies the server's chain against the system trust store for `host`, without revocation
// checks. Gives up at `deadline`. On failure the socket is closed.
Result<std::unique_ptr<Stream>> tlsClient(NativeSocket socket, std::string_view host,
                                          Clock::time_point deadline);

}  // namespace hv::platform
