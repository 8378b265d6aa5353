#pragma once
// A connection whose bytes come from the fuzzer's input, handed out in pieces of the sizes the
// input chooses, and then an end of stream or a failure.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/stream.hpp"

namespace hv::fuzz {

class PieceStream final : public platform::Stream {
 public:
  PieceStream(std::span<const std::uint8_t> bytes, std::vector<std::size_t> pieces, bool endsInFailure)
      : bytes_(bytes), pieces_(std::move(pieces)), endsInFailure_(endsInFailure) {}

  Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
    if (closed_) return fail("use of closed connection");
    if (bytes_.empty()) {
      if (endsInFailure_) return fail("connection reset by peer");
      return std::unexpected(endOfStream());
    }
    std::size_t piece = pieces_.empty() ? bytes_.size() : pieces_[next_++ % pieces_.size()];
    std::size_t n = std::min({buffer.size(), bytes_.size(), std::max<std::size_t>(piece, 1)});
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }
  Result<> write(std::span<const std::uint8_t>) override { return {}; }
  // Reads never wait, so no deadline can pass during one.
  void setReadDeadline(platform::Clock::time_point) override {}
  void setWriteDeadline(platform::Clock::time_point) override {}
  void clearDeadlines() override {}
  void close() override { closed_ = true; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  bool endsInFailure_;
  bool closed_ = false;
};

}  // namespace hv::fuzz
