#pragma once
// The timeout of one poll for a wait that ends at a deadline, on every system.

#include <chrono>
#include <climits>
#include <optional>

namespace hv::platform {

// Milliseconds until `deadline`, rounded up (-1 for max(): no deadline); none once it has passed.
inline std::optional<int> pollTimeout(std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  if (deadline == Clock::time_point::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::nullopt;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace hv::platform
