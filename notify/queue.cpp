#include "notify/queue.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include "log/log.hpp"
#include "notify/notify.hpp"
#include "relay/frame.hpp"

namespace hv::notify {

struct NotificationQueue::State {
  Show show;
  StartThread start;
  std::size_t maxOpen;
  std::size_t maxWaiting;

  std::mutex mutex;  // guards the fields below
  std::deque<std::vector<std::uint8_t>> waiting;
  std::size_t showing = 0;    // threads that take from `waiting`
  bool dropping = false;      // a burst is being dropped: said once, until the queue has emptied
  bool startFailed = false;   // a thread could not be started: said once, until one starts again
};

NotificationQueue::NotificationQueue(Show show, std::size_t maxOpen, std::size_t maxWaiting, StartThread start)
    : state_(std::make_shared<State>()) {
  state_->show = std::move(show);
  state_->start = start ? std::move(start) : [this](std::function<void()> work) { return threads_.start(std::move(work)); };
  state_->maxOpen = maxOpen;
  state_->maxWaiting = maxWaiting;
}

void NotificationQueue::post(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (type != relay::notificationFrame) return;
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.waiting.size() >= s.maxWaiting) {
    if (!std::exchange(s.dropping, true)) {
      HV_LOG("notifications are coming faster than they can be shown: dropping them while",
             s.maxWaiting, "wait");
    }
    return;
  }
  s.waiting.emplace_back(payload.begin(), payload.end());
  if (s.showing >= s.maxOpen) return;
  ++s.showing;
  lock.unlock();
  auto started = s.start([state = state_] { work(state); });
  lock.lock();
  if (started) {
    s.startFailed = false;
  } else {
    // Out of threads for now: the notification waits for a thread that runs, or the next one's.
    --s.showing;
    if (!std::exchange(s.startFailed, true)) HV_LOG("cannot start a thread to show notifications:", started.error());
  }
}

void NotificationQueue::work(const std::shared_ptr<State>& state) {
  auto& s = *state;
  std::unique_lock lock(s.mutex);
  while (!s.waiting.empty()) {
    auto payload = std::move(s.waiting.front());
    s.waiting.pop_front();
    lock.unlock();
    try {
      s.show(payload);
    } catch (const std::exception& e) {
      HV_LOG("failed to show a notification:", e.what());
    } catch (...) {
      HV_LOG("failed to show a notification");
    }
    lock.lock();
  }
  // The burst is over once every notification let in has been shown.
  s.dropping = false;
  --s.showing;
}

void queueSpecialFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  // Lives as long as the process: its threads may still be showing boxes when the program ends it.
  static NotificationQueue queue([](std::span<const std::uint8_t> payload) {
    handleSpecialFrame(relay::notificationFrame, payload);
  });
  queue.post(type, payload);
}

}  // namespace hv::notify
