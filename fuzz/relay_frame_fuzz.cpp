// Relay frames as the relay sends them, cut into pieces the way TLS records and TCP segments
// arrive: both readers must agree with each other and with the frame layout, whatever the cuts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "piece_stream.hpp"
#include "relay/frame.hpp"

namespace {

// The frames read, in order, and the error that ended reading, kept as both kind and message so
// the two readers' endings can be compared exactly.
struct Outcome {
  std::vector<hv::relay::relayFrame> frames;
  hv::ErrorKind end = hv::ErrorKind::other;
  std::string endText;
};

template <class ReadOne>
Outcome readAll(ReadOne readOne) {
  // Reading stops only at a failed read: each success appends one frame, and the first failure is
  // recorded as the end.
  Outcome outcome;
  for (;;) {
    hv::relay::relayFrame frame;
    auto read = readOne(frame);
    if (!read) {
      outcome.end = read.error().kind;
      outcome.endText = read.error().message;
      return outcome;
    }
    outcome.frames.push_back(std::move(frame));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Input layout: one bool for how the stream ends, up to eight piece sizes of 1 to 70000, then
  // the stream bytes. The largest frame is 3 + 65535 = 65538 bytes, so one piece can hold even the
  // largest frame whole.
  bool endsInFailure = input.ConsumeBool();
  std::vector<std::size_t> pieces(input.ConsumeIntegralInRange<std::size_t>(0, 8));
  for (auto& piece : pieces) piece = input.ConsumeIntegralInRange<std::size_t>(1, 70000);
  std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();

  // Both streams get the same bytes and cuts, so the fresh-frame reader and the buffered reader
  // see identical pieces.
  hv::fuzz::PieceStream owned(bytes, pieces, endsInFailure);
  Outcome fresh = readAll([&](hv::relay::relayFrame& frame) -> hv::Result<> {
    auto read = hv::relay::readFramed(owned);
    if (!read) return std::unexpected(read.error());
    frame = std::move(*read);
    return {};
  });
  hv::fuzz::PieceStream reused(bytes, pieces, endsInFailure);
  hv::relay::FrameBuffer buffer;
  Outcome pumped = readAll([&](hv::relay::relayFrame& frame) -> hv::Result<> {
    auto read = hv::relay::readFramed(reused, buffer);
    if (!read) return read;
    // The payload is copied out, since the same buffer serves every read.
    auto payload = buffer.payload();
    frame = {buffer.type, {payload.begin(), payload.end()}};
    return {};
  });

  // The layout, walked by hand: type, big-endian length, payload, back to back.
  std::size_t at = 0;
  std::size_t whole = 0;
  // The loop continues only while a 3-byte header remains and its length fits in what follows. For
  // example, bytes 01 00 02 AA BB give type 1 with payload AA BB, and at moves to 5.
  while (bytes.size() - at >= 3 && bytes.size() - at - 3 >= std::size_t(bytes[at + 1] << 8 | bytes[at + 2])) {
    std::size_t length = std::size_t(bytes[at + 1] << 8 | bytes[at + 2]);
    // at() throws when the reader gave fewer frames than the layout holds, which ends the run as a
    // finding.
    const auto& frame = fresh.frames.at(whole);
    if (frame.type != bytes[at] || frame.payload.size() != length ||
        !std::equal(frame.payload.begin(), frame.payload.end(), bytes.begin() + long(at) + 3))
      std::abort();
    at += 3 + length;
    ++whole;
  }
  if (fresh.frames.size() != whole) std::abort();
  // The end is a failure when the stream fails; a clean end that falls exactly on a frame boundary
  // is endOfStream; leftover bytes are unexpectedEnd. For example, 01 00 02 AA leaves a partial
  // frame, so unexpectedEnd.
  hv::ErrorKind expected = endsInFailure ? hv::ErrorKind::other
                           : at == bytes.size() ? hv::ErrorKind::endOfStream
                                                : hv::ErrorKind::unexpectedEnd;
  if (fresh.end != expected) std::abort();

  // The buffered reader must match in frame count, end kind and message text.
  if (pumped.frames.size() != fresh.frames.size() || pumped.end != fresh.end || pumped.endText != fresh.endText)
    std::abort();
  for (std::size_t i = 0; i < fresh.frames.size(); ++i) {
    if (pumped.frames[i].type != fresh.frames[i].type || pumped.frames[i].payload != fresh.frames[i].payload)
      std::abort();
  }
  return 0;
}
