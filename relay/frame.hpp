#pragma once
// The relay's frame protocol: type byte, 16-bit big-endian length, payload.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/stream.hpp"

namespace hv::relay {

using Connection = platform::Stream;

inline constexpr std::size_t maxFramePayload = 65535;
inline constexpr std::size_t frameHeaderSize = 3;
inline constexpr std::uint8_t dataFrame = 0;
inline constexpr std::uint8_t notificationFrame = 1;

struct relayFrame {
  std::uint8_t type = dataFrame;
  std::vector<std::uint8_t> payload;
};

// Storage for one frame at a time, reused from frame to frame so a pump allocates nothing per
// frame and never clears memory it is about to overwrite.
struct FrameBuffer {
  std::uint8_t type = dataFrame;
  std::size_t size = 0;
  std::unique_ptr<std::uint8_t[]> storage = std::make_unique_for_overwrite<std::uint8_t[]>(maxFramePayload);

  std::span<const std::uint8_t> payload() const { return {storage.get(), size}; }
};

// How long the protocol query waits for the relay's answer before giving up.
inline constexpr std::chrono::seconds protocolAnswerTimeout{30};

// Header and payload as two writes; "message too large" (nothing written) past 65535 bytes.
Result<> writeFramed(Connection& conn, std::uint8_t type, std::span<const std::uint8_t> payload);

// Reads one whole frame, waiting as long as it takes: "EOF" at a clean end before the first byte,
// "unexpected EOF" inside a frame.
Result<relayFrame> readFramed(Connection& conn);

// The same into `frame`'s reused storage; on failure its contents are unspecified.
Result<> readFramed(Connection& conn, FrameBuffer& frame);

// Asks a fresh relay connection which protocol `token` grants.
Result<std::string> getProtocol(std::string_view token);

// The query on an already dialled connection, which it closes: the part of getProtocol after the
// dial. An answer that takes longer than `answerTimeout` fails the query.
Result<std::string> runProtocolQuery(Connection& conn, std::string_view token,
                                     std::chrono::milliseconds answerTimeout);

// Sends the frame that turns an open relay connection into a tunnel for `token`.
Result<> sendTokenHandshake(Connection& conn, std::string_view token);

}  // namespace hv::relay
