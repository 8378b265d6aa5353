#pragma once
// The read deadline's contract, which every stream keeps: a read still waiting at the deadline
// fails with "i/o timeout", no sooner than the deadline and not long after it, and leaves the
// stream readable; a deadline cleared before the read is no deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "platform/stream.hpp"

namespace hv::test {

// Reads once into `buffer` under a deadline `deadline` from now (cleared before the read when
// `cleared`) and checks the contract. When the read is to time out (`timesOut`), it checks that it
// did, clears the deadline and reads again. Returns the last read's result.
inline Result<std::size_t> readUnderDeadline(platform::Stream& stream, std::span<std::uint8_t> buffer,
                                             platform::Clock::duration deadline, bool cleared, bool timesOut) {
  using namespace std::chrono_literals;
  auto started = platform::Clock::now();
  stream.setReadDeadline(started + deadline);
  if (cleared) stream.clearDeadlines();
  auto got = stream.read(buffer);
  auto waited = platform::Clock::now() - started;
  if (!timesOut) return got;
  EXPECT_FALSE(got) << "read " << (got ? *got : 0) << " bytes";
  if (got) return got;
  EXPECT_EQ(got.error().message, "i/o timeout");
  EXPECT_EQ(got.error().kind, ErrorKind::timedOut);
  EXPECT_GE(waited, deadline);
  EXPECT_LT(waited, deadline + 1s);
  // The stream stays readable once the deadline is gone.
  stream.clearDeadlines();
  return stream.read(buffer);
}

}  // namespace hv::test
