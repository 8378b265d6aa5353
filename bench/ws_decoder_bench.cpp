// How fast the WebSocket decoder takes the page's messages apart: 10 KiB masked binary frames, fed
// in 64 KiB reads as the bridge does. Built on its own, outside the test build:
//
//   g++ -std=c++23 -O2 -I. bench/ws_decoder_bench.cpp tunnel/websocket.cpp -o /tmp/ws_decoder_bench
//   /tmp/ws_decoder_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "tunnel/websocket.hpp"

int main() {
  using namespace hv::tunnel;
  constexpr std::size_t messageSize = 10 * 1024;
  std::vector<std::uint8_t> frame = {0x82, 0x80 | 126, messageSize >> 8, messageSize & 0xff, 0x11, 0x22, 0x33, 0x44};
  frame.resize(frame.size() + messageSize, 0x5a);
  std::vector<std::uint8_t> input;
  for (int i = 0; i < 64; ++i) input.insert(input.end(), frame.begin(), frame.end());

  wsDecoder decoder;
  std::size_t decoded = 0;
  auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 5000; ++round) {
    for (std::size_t at = 0; at < input.size(); at += 65536) {
      decoder.feed(std::span(input).subspan(at, std::min<std::size_t>(65536, input.size() - at)));
      while (auto event = decoder.next()) decoded += event->payload.size();
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu MiB decoded at %.0f MiB/s\n", decoded >> 20, decoded / seconds / (1024 * 1024));
}
