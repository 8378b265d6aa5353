#pragma once
// Notifications wait here for one of a few threads to show them, so that a tunnel never waits for
// a box and a relay that sends hundreds at once costs a few threads, not hundreds.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/thread_group.hpp"

namespace hv::notify {

// The most boxes this process keeps open at once: a user reads one at a time, and a few cover
// notifications that come while an earlier box is still open.
inline constexpr std::size_t maxOpenBoxes = 3;
// The most notifications that wait for a box; later ones are dropped until the queue has room.
inline constexpr std::size_t maxWaitingNotifications = 32;

class NotificationQueue {
 public:
  using Show = std::function<void(std::span<const std::uint8_t> payload)>;
  // Runs `work` on a new thread of its own; fails when none can be started.
  using StartThread = std::function<Result<>(std::function<void()> work)>;

  NotificationQueue(Show show, std::size_t maxOpen = maxOpenBoxes, std::size_t maxWaiting = maxWaitingNotifications,
                    StartThread start = {});

  // Takes a relay frame of any type and returns at once. Only notifications are queued; a frame of
  // another type is dropped here, before any thread or copy. A notification past a full queue is
  // dropped, with one log line for each burst: a burst lasts until the queue has emptied.
  void post(std::uint8_t type, std::span<const std::uint8_t> payload);

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  // The threads showing boxes, unless the caller starts its own; the queue joins them when it goes.
  ThreadGroup threads_;
};

// Hands a relay frame to this process's queue in front of handleSpecialFrame. Never blocks. The
// queue belongs to the process, not to a link: a box the user has not closed yet does not hold the
// link's end, and the process ends with it open.
void queueSpecialFrame(std::uint8_t type, std::span<const std::uint8_t> payload);

}  // namespace hv::notify
