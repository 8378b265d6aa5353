/*
 * Default waitForEnd for streams that cannot watch their end: blocks until the deadline or stop,
 * always returning false.
 */
#include "platform/stream.hpp"

#include <condition_variable>
#include <mutex>

namespace hv::platform {

bool Stream::waitForEnd(Clock::time_point deadline, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_until(lock, stop, deadline, [] { return false; });
  return false;
}

}  // namespace hv::platform
