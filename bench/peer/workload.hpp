#pragma once
// What the two ends of a measured connection say to each other. The near end opens with a
// request; the far end then streams, receives or echoes as asked and reports what it saw.

#include <cstdint>

#include "peer/io.hpp"

namespace bench {

struct Request {
  static constexpr std::uint32_t magic = 0x31425648;  // "HVB1"
  enum Mode : std::uint32_t { bulk = 1, ping = 2 };

  std::uint32_t tag = magic;
  std::uint32_t mode = bulk;
  std::uint64_t up = 0;     // bytes from the near end to the far end
  std::uint64_t down = 0;   // bytes from the far end to the near end
  std::uint32_t count = 0;  // ping: exchanges
  std::uint32_t size = 0;   // ping: bytes each way per exchange
};
static_assert(sizeof(Request) == 32);

// What the far end saw of the bytes it received, sent after its last byte.
struct Report {
  std::uint64_t firstNs = 0;
  std::uint64_t lastNs = 0;
  std::uint64_t bytes = 0;
};

// The far end: serves one request on `t`, then reads until the near end lets go.
void serveRequest(Transport& t);

// The near end: runs `request` on `t` and prints its result as one JSON line.
void runRequest(Transport& t, const Request& request, unsigned warmUp);

}  // namespace bench
