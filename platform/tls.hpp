#pragma once
// TLS client connections to the relay.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/stream.hpp"

namespace hv::platform {

// A connected TCP socket of the system (a file descriptor or a SOCKET), handed over with its ownership.
using NativeSocket = std::intptr_t;

// How long data sent to the relay may go unacknowledged before the connection fails. Without it a
// connection that a NAT or a Wi-Fi change dropped in silence, with data in flight, is retransmitted
// into for a quarter of an hour while the user's client waits. A stall shorter than this is ridden
// out. On Linux it also ends an idle connection once this long has passed without a word from the
// relay and a keep-alive probe is unanswered (at 45 s: the third probe's turn, two unanswered),
// where the probe count alone would take 15 + 9 x 15 = 150 s.
inline constexpr std::chrono::seconds relayUnacknowledgedLimit{45};

// TCP no-delay on; keep-alive probes after 15 s idle, every 15 s, dropped after 9 unanswered;
// data unacknowledged for relayUnacknowledgedLimit fails the connection (where the system accepts
// these settings: one it refuses leaves the system's own).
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
