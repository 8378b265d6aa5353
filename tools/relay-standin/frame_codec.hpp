#pragma once
// The relay's frames on the stand-in's side: type byte, 16-bit big-endian length, payload.
// The decoder works on whatever pieces the stream delivers and never copies payload bytes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace standin {

inline constexpr std::size_t headerSize = 3;
inline constexpr std::size_t maxPayload = 65535;

inline void putHeader(std::uint8_t* at, std::uint8_t type, std::size_t length) {
  at[0] = type;
  at[1] = static_cast<std::uint8_t>(length >> 8);
  at[2] = static_cast<std::uint8_t>(length);
}

inline std::vector<std::uint8_t> encodeFrame(std::uint8_t type, std::string_view payload) {
  std::vector<std::uint8_t> out(headerSize + payload.size());
  putHeader(out.data(), type, payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + headerSize);
  return out;
}

class FrameDecoder {
 public:
  // Hands each stretch of payload to onPayload(type, bytes), in order, and calls
  // onFrame(type, length) when a frame is complete (empty frames included).
  template <class OnPayload, class OnFrame>
  void feed(std::span<const std::uint8_t> bytes, OnPayload&& onPayload, OnFrame&& onFrame) {
    while (!bytes.empty()) {
      if (have_ < headerSize) {
        std::size_t take = std::min(headerSize - have_, bytes.size());
        std::copy_n(bytes.begin(), take, header_.begin() + have_);
        have_ += take;
        bytes = bytes.subspan(take);
        if (have_ < headerSize) return;
        left_ = std::size_t{header_[1]} << 8 | header_[2];
      } else {
        std::size_t take = std::min(left_, bytes.size());
        onPayload(header_[0], bytes.first(take));
        left_ -= take;
        bytes = bytes.subspan(take);
      }
      if (left_ == 0) {
        onFrame(header_[0], std::size_t{header_[1]} << 8 | header_[2]);
        have_ = 0;
      }
    }
  }

 private:
  std::array<std::uint8_t, headerSize> header_{};
  std::size_t have_ = 0;  // header bytes gathered so far
  std::size_t left_ = 0;  // payload bytes still to come once the header is whole
};

}  // namespace standin
