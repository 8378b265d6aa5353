#pragma once
// Time since the machine started, sleep included.

#include <chrono>

namespace hv::platform {

// The clock for ages that must count the time the machine slept: how long a relay connection has
// waited unused, how long ago an endpoint failed. steady_clock stops while the machine sleeps on
// Linux, and the system clock jumps when it is set; this one does neither. Waits still go by
// steady_clock, which condition variables and polls take.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

}  // namespace hv::platform
