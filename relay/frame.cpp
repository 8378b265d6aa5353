/*
 * Reads and writes relay frames over a stream: one type byte, a two-byte big-endian length, then
 * the payload. readFull loops until a span is full, and readHeader uses it for the three header
 * bytes. Both readFramed overloads then fill the payload with frameStarted set, so an end after
 * the header counts as "unexpected EOF". writeFramed and writeFrames send every piece but the last
 * with writeMore, so the stream can pack them together. FrameBatch lays frames out back to back,
 * and ends_ holds each frame's end offset, which writeFrames walks.
 */
#include "relay/frame.hpp"

#include <algorithm>

namespace hv::relay {
namespace {

// Fills `into` completely. An end before the first byte of a frame is "EOF"; any later end is
// "unexpected EOF". Other failures pass through unchanged.
Result<> readFull(Connection& conn, std::span<std::uint8_t> into, bool frameStarted) {
  std::size_t filled = 0;
  while (filled < into.size()) {
    auto got = conn.read(into.subspan(filled));
    if (!got && got.error().kind != ErrorKind::endOfStream) return std::unexpected(got.error());
    // A read that returns nothing would spin forever; take it as the end it must be.
    if (!got || *got == 0) {
      return std::unexpected(frameStarted || filled > 0 ? unexpectedEnd() : endOfStream());
    }
    filled += *got;
  }
  return {};
}

struct Header {
  std::uint8_t type;
  std::size_t length;
};

Result<Header> readHeader(Connection& conn) {
  std::uint8_t header[frameHeaderSize];
  if (auto done = readFull(conn, header, false); !done) return std::unexpected(done.error());
  // Big-endian length: header bytes 0x01 0x2C give 256 + 44 = 300.
  return Header{header[0], std::size_t(header[1]) << 8 | header[2]};
}

}  // namespace

Result<> writeFramed(Connection& conn, std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() > maxFramePayload) return fail("message too large");
  const std::uint8_t header[frameHeaderSize] = {type, std::uint8_t(payload.size() >> 8),
                                                std::uint8_t(payload.size())};
  if (payload.empty()) return conn.write(header);
  // Two writes, the header's marked as the start of the payload's: the TLS stream sends both in
  // one record.
  if (auto sent = conn.writeMore(header); !sent) return sent;
  return conn.write(payload);
}

FrameBatch::FrameBatch(std::size_t capacity)
    : capacity_(capacity), storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)) {}

std::span<std::uint8_t> FrameBatch::room(std::size_t limit) {
  // The next header goes at used() and its payload right after it; capacity 100 with 97 used gives
  // start 100, so room() is empty.
  std::size_t start = used() + frameHeaderSize;
  if (start >= capacity_) return {};
  // For example, capacity 100 with 10 used gives start 13, so the room is min(limit, 65535, 87).
  return {storage_.get() + start, std::min({limit, maxFramePayload, capacity_ - start})};
}

void FrameBatch::add(std::uint8_t type, std::size_t size) {
  std::uint8_t* header = storage_.get() + used();
  header[0] = type;
  header[1] = static_cast<std::uint8_t>(size >> 8);
  header[2] = static_cast<std::uint8_t>(size);
  // Recording the end moves used() past this frame, so the next room() starts after it; size must
  // not exceed the last room().
  ends_.push_back(used() + frameHeaderSize + size);
}

bool FrameBatch::append(std::uint8_t type, std::span<const std::uint8_t> payload) {
  // The check comes before the copy, so a refused payload leaves the batch as it was.
  if (payload.size() > maxFramePayload || used() + frameHeaderSize + payload.size() > capacity_) return false;
  std::copy(payload.begin(), payload.end(), storage_.get() + used() + frameHeaderSize);
  add(type, payload.size());
  return true;
}

Result<> writeFrames(Connection& conn, FrameBatch& batch) {
  // Clears the batch on every return, failures included, so frames not yet written are dropped
  // rather than sent later.
  struct Emptied {
    FrameBatch& batch;
    ~Emptied() { batch.clear(); }
  } emptied{batch};
  const std::uint8_t* storage = batch.storage_.get();
  std::size_t start = 0;
  for (std::size_t i = 0; i < batch.ends_.size(); ++i) {
    std::span<const std::uint8_t> header(storage + start, frameHeaderSize);
    std::span<const std::uint8_t> payload(storage + start + frameHeaderSize, batch.ends_[i] - start - frameHeaderSize);
    start = batch.ends_[i];
    bool last = i + 1 == batch.ends_.size();
    // A last frame with no payload sends its header as the write that sends everything queued.
    if (last && payload.empty()) return conn.write(header);
    if (auto sent = conn.writeMore(header); !sent) return sent;
    if (last) return conn.write(payload);
    // The header is already queued, and an empty payload has nothing to add.
    if (payload.empty()) continue;
    if (auto sent = conn.writeMore(payload); !sent) return sent;
  }
  return {};
}

Result<relayFrame> readFramed(Connection& conn) {
  auto header = readHeader(conn);
  if (!header) return std::unexpected(header.error());
  // The vector is sized to the header's length, so a zero-length frame reads nothing more.
  relayFrame frame{header->type, std::vector<std::uint8_t>(header->length)};
  if (auto done = readFull(conn, frame.payload, true); !done) return std::unexpected(done.error());
  return frame;
}

Result<> readFramed(Connection& conn, FrameBuffer& frame) {
  auto header = readHeader(conn);
  if (!header) return std::unexpected(header.error());
  frame.type = header->type;
  frame.size = header->length;
  return readFull(conn, {frame.storage.get(), frame.size}, true);
}

}  // namespace hv::relay
