// The link parser, once per start: a plain token and one with escapes.

#include <benchmark/benchmark.h>

#include <string>

#include "link/dispatch.hpp"

namespace {

void BM_ParseHvURL(benchmark::State& state) {
  std::string link = state.range(0) == 0 ? "hv://3f9c2a7e51d04b8c9e6a1f0d2b7c4e85a6d9f3b1"
                                         : "hv://3f9c2a7e51d0%2F4b8c9e6a1f0d%3D2b7c4e85a6d9f3b1/";
  for (auto _ : state) benchmark::DoNotOptimize(hv::parseHvURL(link));
  state.SetLabel(state.range(0) == 0 ? "plain" : "escaped");
}
BENCHMARK(BM_ParseHvURL)->Arg(0)->Arg(1);

}  // namespace
