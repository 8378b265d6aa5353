#pragma once
// The relay's frame protocol: type byte, 16-bit big-endian length, payload.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/stream.hpp"

namespace hv::relay {

using Connection = platform::Stream;

inline constexpr std::size_t maxFramePayload = 65535;
inline constexpr std::uint8_t dataFrame = 0;
inline constexpr std::uint8_t notificationFrame = 1;

struct relayFrame {
  std::uint8_t type = dataFrame;
  std::vector<std::uint8_t> payload;
};

// Header and payload as two writes; "message too large" (nothing written) past 65535 bytes.
Result<> writeFramed(Connection& conn, std::uint8_t type, std::span<const std::uint8_t> payload);

// Reads one whole frame, waiting as long as it takes: "EOF" at a clean end before the first byte,
// "unexpected EOF" inside a frame.
Result<relayFrame> readFramed(Connection& conn);

// Asks a fresh relay connection which protocol `token` grants.
Result<std::string> getProtocol(std::string_view token);

// Sends the frame that turns an open relay connection into a tunnel for `token`.
Result<> sendTokenHandshake(Connection& conn, std::string_view token);

}  // namespace hv::relay
