#pragma once
// How a connection on a link's loopback port ends without losing the bytes still on their way to
// the client. Closing a socket whose input has not all been read sends a reset instead of an end,
// and the reset throws away what the client had not yet taken.

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

namespace hv::local {

using Clock = std::chrono::steady_clock;

// Reads and drops whatever the peer still sends until it ends its side, the connection fails, or
// `deadline` passes. Waits without polling; on Linux shutting the socket's receiving side down from
// another thread ends the wait at once.
void dropUntilClosed(boost::asio::ip::tcp::socket& socket, Clock::time_point deadline);

// The lingering close: our side ends with a FIN behind the bytes already queued, then the peer's
// last input is dropped until it closes in turn or `deadline` passes. The socket is left open.
void closeWriteAndWait(boost::asio::ip::tcp::socket& socket, Clock::time_point deadline);

}  // namespace hv::local
