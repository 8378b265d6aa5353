#pragma once
// How the process learns that its tunnels are done. Bridges and watchdogs report here from any
// thread; the one waiter takes the first status and hands it back up to `main`, which ends the
// process with it.

#include <condition_variable>
#include <mutex>
#include <optional>

namespace hv::tunnel {

class Outcome {
 public:
  // The first report wins; later ones, from pumps still winding down, change nothing.
  void report(int status) {
    {
      std::lock_guard lock(mutex_);
      if (!status_) status_ = status;
    }
    reported_.notify_all();
  }

  // Blocks until a status has been reported, then returns it.
  int wait() {
    std::unique_lock lock(mutex_);
    reported_.wait(lock, [this] { return status_.has_value(); });
    return *status_;
  }

 private:
  std::mutex mutex_;  // guards status_
  std::condition_variable reported_;
  std::optional<int> status_;
};

}  // namespace hv::tunnel
