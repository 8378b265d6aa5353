// The bridge's WebSocket work per message: unmasking, decoding the browser's frames as they arrive
// in socket reads, and framing the relay's data for the browser.

#include <benchmark/benchmark.h>

#include <vector>

#include "web/websocket.hpp"

namespace {

// `count` masked binary frames of `size` bytes each, as a browser sends them.
std::vector<std::uint8_t> browserFrames(std::size_t size, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.push_back(0x82);
    if (size < 126) {
      bytes.push_back(std::uint8_t(0x80 | size));
    } else {
      bytes.insert(bytes.end(), {0x80 | 126, std::uint8_t(size >> 8), std::uint8_t(size)});
    }
    std::uint8_t mask[4] = {std::uint8_t(i), 0x37, 0xa1, 0x5c};
    bytes.insert(bytes.end(), mask, mask + 4);
    for (std::size_t j = 0; j < size; ++j) bytes.push_back(std::uint8_t(j) ^ mask[j % 4]);
  }
  return bytes;
}

void BM_Unmask(benchmark::State& state) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)), 0x5a);
  const std::uint8_t mask[4] = {1, 2, 3, 4};
  for (auto _ : state) {
    hv::web::unmask(data, mask, 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Unmask)->Arg(64)->Arg(10240)->Arg(65536);

// Messages of range(0) bytes fed in reads of 64 KiB, each message taken out as an event.
void BM_DecodeMessages(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  std::size_t count = std::max<std::size_t>(1, (1 << 20) / (size + 8));
  auto stream = browserFrames(size, count);
  for (auto _ : state) {
    hv::web::WsDecoder decoder;
    std::size_t messages = 0;
    for (std::size_t at = 0; at < stream.size(); at += 65536) {
      decoder.feed(std::span(stream).subspan(at, std::min<std::size_t>(65536, stream.size() - at)));
      while (auto event = decoder.next()) messages += event->payload.size() > 0;
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(count * size));
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(count));
}
BENCHMARK(BM_DecodeMessages)->Arg(64)->Arg(1024)->Arg(10240);

void BM_EncodeFrame(benchmark::State& state) {
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto frame = hv::web::encodeFrame(hv::web::wsOpcode::binary, payload);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_EncodeFrame)->Arg(64)->Arg(16384);

}  // namespace
