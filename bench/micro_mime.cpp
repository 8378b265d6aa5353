// Content sniffing of files whose name says nothing: the first 512 bytes of each kind.

#include <benchmark/benchmark.h>

#include <string>

#include "web/mime_sniff.hpp"

namespace {

std::string sample(int kind) {
  switch (kind) {
    case 0: return "<!DOCTYPE html><html><head><title>noVNC</title></head><body>" + std::string(450, ' ');
    case 1: return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(504, '\0');
    case 2: return std::string(512, 'a');  // plain text: every rule is tried and none matches
    default: {
      std::string bytes(512, '\0');
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 37 + 11);
      return bytes;
    }
  }
}

void BM_SniffContentType(benchmark::State& state) {
  std::string data = sample(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(hv::web::sniffContentType(data));
  state.SetLabel(state.range(0) == 0 ? "html" : state.range(0) == 1 ? "png" : state.range(0) == 2 ? "text" : "binary");
}
BENCHMARK(BM_SniffContentType)->DenseRange(0, 3);

}  // namespace
