// What a browser (or any page that reaches the loopback port) sends after the upgrade. The decoder
// must make the same events whatever the cuts between reads, stop for good at a close or a
// violation, and never hold more than its message cap.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "web/websocket.hpp"

namespace {

using hv::web::WsDecoder;
using hv::web::WsEvent;

// Small enough that inputs can reach it.
constexpr std::uint64_t cap = 4096;

std::vector<WsEvent> decode(std::span<const std::uint8_t> bytes, const std::vector<std::size_t>& pieces) {
  WsDecoder decoder(cap);
  std::vector<WsEvent> events;
  std::size_t next = 0;
  while (!bytes.empty()) {
    std::size_t piece = pieces.empty() ? bytes.size() : pieces[next++ % pieces.size()];
    piece = std::min(piece, bytes.size());
    decoder.feed(bytes.first(piece));
    bytes = bytes.subspan(piece);
    while (auto event = decoder.next()) {
      if (!events.empty() && (events.back().kind == WsEvent::Kind::close ||
                              events.back().kind == WsEvent::Kind::violation))
        std::abort();  // nothing may follow the end of reading
      if (event->kind == WsEvent::Kind::message && event->payload.size() > cap) std::abort();
      if (event->kind == WsEvent::Kind::ping && event->payload.size() > 125) std::abort();
      events.push_back(std::move(*event));
    }
  }
  return events;
}

bool same(const WsEvent& a, const WsEvent& b) {
  return a.kind == b.kind && a.type == b.type && a.payload == b.payload && a.closeCode == b.closeCode &&
         a.reason == b.reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::size_t> pieces(input.ConsumeIntegralInRange<std::size_t>(0, 6));
  for (auto& piece : pieces) piece = input.ConsumeIntegralInRange<std::size_t>(1, 300);
  std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();

  auto whole = decode(bytes, {});
  auto cut = decode(bytes, pieces);
  if (whole.size() != cut.size()) std::abort();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (!same(whole[i], cut[i])) std::abort();
  }
  return 0;
}
