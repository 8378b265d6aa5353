// Relay frames, per frame: the header and payload writes of the local-to-relay pump, and the reads
// of the relay-to-local pump (reused storage) and of the bridge (a new buffer per frame).

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "relay/frame.hpp"

namespace {

using hv::Result;

// Takes every write and forgets it, as a socket with room would.
class NullStream final : public hv::platform::Stream {
 public:
  Result<std::size_t> read(std::span<std::uint8_t>) override { return 0; }
  Result<> write(std::span<const std::uint8_t> data) override {
    written += data.size();
    return {};
  }
  void setReadDeadline(hv::platform::Clock::time_point) override {}
  void setWriteDeadline(hv::platform::Clock::time_point) override {}
  void clearDeadlines() override {}
  void close() override {}
  std::size_t written = 0;
};

// Replays the same frames for ever, handing out at most `chunk` bytes per read, as TLS records do.
class ReplayStream final : public hv::platform::Stream {
 public:
  ReplayStream(std::vector<std::uint8_t> bytes, std::size_t chunk) : bytes_(std::move(bytes)), chunk_(chunk) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    std::size_t n = std::min({into.size(), chunk_, bytes_.size() - at_});
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ = (at_ + n) % bytes_.size();
    return n;
  }
  Result<> write(std::span<const std::uint8_t>) override { return {}; }
  void setReadDeadline(hv::platform::Clock::time_point) override {}
  void setWriteDeadline(hv::platform::Clock::time_point) override {}
  void clearDeadlines() override {}
  void close() override {}

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
};

std::vector<std::uint8_t> encodedFrames(std::size_t payload, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) {
    bytes.insert(bytes.end(), {0, std::uint8_t(payload >> 8), std::uint8_t(payload)});
    bytes.insert(bytes.end(), payload, std::uint8_t(i));
  }
  return bytes;
}

void BM_WriteFramed(benchmark::State& state) {
  NullStream sink;
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(state.range(0)), 0x5a);
  for (auto _ : state) {
    auto sent = hv::relay::writeFramed(sink, hv::relay::dataFrame, payload);
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_WriteFramed)->Arg(64)->Arg(8192)->Arg(65535);

void BM_ReadFramedReused(benchmark::State& state) {
  auto payload = static_cast<std::size_t>(state.range(0));
  ReplayStream source(encodedFrames(payload, 16), 16384);
  hv::relay::FrameBuffer frame;
  for (auto _ : state) {
    auto got = hv::relay::readFramed(source, frame);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadFramedReused)->Arg(64)->Arg(8192)->Arg(16384);

void BM_ReadFramedNew(benchmark::State& state) {
  auto payload = static_cast<std::size_t>(state.range(0));
  ReplayStream source(encodedFrames(payload, 16), 16384);
  for (auto _ : state) {
    auto got = hv::relay::readFramed(source);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadFramedNew)->Arg(64)->Arg(8192)->Arg(16384);

}  // namespace
