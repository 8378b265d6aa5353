#pragma once
// Who opened a loopback connection that this program accepted.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "platform/tls.hpp"

namespace hv::platform {

// Whether the process at the far end of `accepted` (a loopback TCP connection this program
// accepted, IPv4 or IPv6) runs as this program's user. Fails when the owner cannot be found (the
// client has closed its end already, or the system's connection table cannot be read), which
// callers treat as a refusal. The socket is only looked at; it stays the caller's.
Result<bool> peerIsThisUser(NativeSocket accepted);

// How many bytes written to `socket` its peer has not acknowledged yet; nothing where the system
// cannot say.
std::optional<std::size_t> unsentBytes(NativeSocket socket);

// Waits until `socket` has something to read (bytes, its peer's end, an error) and returns true,
// or returns false once `deadline` has passed. Shutting the socket's receiving side down wakes the
// wait on Linux; on Windows only the deadline does.
bool waitReadable(NativeSocket socket, std::chrono::steady_clock::time_point deadline);

// Sends what of `data` the socket's buffer takes, waiting for room until `deadline` at most; fails
// with kind timedOut when the deadline passes first. Leaves the socket blocking for other threads'
// reads. Shutting the socket's sending side down ends the wait at once on Linux; on Windows only
// the deadline does.
Result<std::size_t> sendSome(NativeSocket socket, std::span<const std::uint8_t> data,
                             std::chrono::steady_clock::time_point deadline);

}  // namespace hv::platform
