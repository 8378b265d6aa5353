#pragma once
// Where the threads of one tunnel or bridge report that they stopped; the thread that ends it
// waits here for the first report, and for the others as its ending needs them.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace hv::tunnel {

// Room for `Capacity` reports, one for each thread that may post, so none ever waits to post.
template <class Entry, std::size_t Capacity>
class CompletionQueue {
 public:
  using Clock = std::chrono::steady_clock;

  void post(Entry entry) {
    {
      std::lock_guard lock(mutex_);
      // A thread that failed after it had posted may post again: a report past the room is dropped.
      if (posted_ == entries_.size()) return;
      entries_[posted_++] = std::move(entry);
    }
    arrived_.notify_all();
  }

  // The next report not yet taken, waiting for it as long as it takes.
  Entry next() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return taken_ < posted_; });
    return entries_[taken_++];
  }

  // The next report, or none once `deadline` has passed.
  std::optional<Entry> next(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_until(lock, deadline, [&] { return taken_ < posted_; })) return std::nullopt;
    return entries_[taken_++];
  }

  // Whether every thread has posted by `deadline`.
  bool allPosted(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_until(lock, deadline, [&] { return posted_ == entries_.size(); });
  }

 private:
  std::mutex mutex_;  // guards the fields below
  std::condition_variable arrived_;
  std::array<Entry, Capacity> entries_{};
  std::size_t posted_ = 0;
  std::size_t taken_ = 0;
};

}  // namespace hv::tunnel
