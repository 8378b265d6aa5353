#pragma once
// The relay's frame protocol: type byte, 16-bit big-endian length, payload.

#include <cstdint>
#include <memory>
#include <span>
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

// Frames laid out back to back as they go on the wire, so that several of them leave in one
// write: the stream packs them into as few TLS records and sends as their bytes fill. Each frame is
// still what its writer put in it (one local read, one browser message); only the sending is shared.
class FrameBatch {
 public:
  // Room for frames whose headers and payloads take at most `capacity` bytes in all.
  explicit FrameBatch(std::size_t capacity);

  // Where the next frame's payload goes: at most `limit` bytes, fewer as the batch fills, empty
  // once not even a header and one byte fit.
  std::span<std::uint8_t> room(std::size_t limit = maxFramePayload);
  // Closes the next frame with the first `size` bytes of room() as its payload.
  void add(std::uint8_t type, std::size_t size);
  // Copies `payload` in as the next frame; false, with nothing added, when it does not fit.
  bool append(std::uint8_t type, std::span<const std::uint8_t> payload);

  std::size_t frames() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  void clear() { ends_.clear(); }

 private:
  friend Result<> writeFrames(Connection& conn, FrameBatch& batch);
  std::size_t used() const { return ends_.empty() ? 0 : ends_.back(); }

  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::vector<std::size_t> ends_;  // where each frame ends in storage_
};

// Header and payload as two writes; "message too large" (nothing written) past 65535 bytes.
Result<> writeFramed(Connection& conn, std::uint8_t type, std::span<const std::uint8_t> payload);

// Every frame of `batch` in one write, each as writeFramed lays it out (its header a writeMore
// piece ahead of its payload), the last payload as the write that sends them all; then empties the
// batch. Nothing is held back once it returns.
Result<> writeFrames(Connection& conn, FrameBatch& batch);

// Reads one whole frame, waiting as long as it takes: "EOF" at a clean end before the first byte,
// "unexpected EOF" inside a frame.
Result<relayFrame> readFramed(Connection& conn);

// The same into `frame`'s reused storage; on failure its contents are unspecified.
Result<> readFramed(Connection& conn, FrameBuffer& frame);

// Whether a failed readFramed means the relay connection was cut (a reset, a TLS error, an end in
// the middle of a frame) rather than ended between frames, with or without the close-notify alert.
// A cut tunnel may have lost bytes; a clean end has not.
inline bool cutShort(const Error& readError) { return readError.kind != ErrorKind::endOfStream; }

}  // namespace hv::relay
