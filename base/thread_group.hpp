#pragma once
// The threads one owner starts (a link, a tunnel, a server): each runs one piece of work, the
// finished ones are joined whenever another starts, and the owner joins the rest before it goes.
// Nothing is detached, so every thread belongs to an object whose lifetime says when it is gone.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace hv {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Asks every thread to stop and waits for them all.
  ~ThreadGroup() { join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `work` on a thread of its own, after joining those that have finished. Fails with the
  // system's reason when no thread can be started (the process is out of threads or memory): only
  // that work is turned away. `work` may take the group's stop token; it must not join its own group.
  template <class Work>
  Result<> start(Work work) {
    std::lock_guard lock(mutex_);
    reapLocked();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      members_.push_back(Member{std::jthread([work = std::move(work), done](std::stop_token stop) mutable {
                                  // Marked finished even when the work throws past its own handler.
                                  struct Finished {
                                    std::atomic<bool>& done;
                                    ~Finished() { done = true; }
                                  } finished{*done};
                                  if constexpr (std::is_invocable_v<Work&, std::stop_token>) {
                                    work(stop);
                                  } else {
                                    work();
                                  }
                                }),
                                done});
    } catch (const std::system_error& e) {
      return fail(e.what());
    }
    return {};
  }

  // Joins the threads that have finished; the others run on.
  void reap() {
    std::lock_guard lock(mutex_);
    reapLocked();
  }

  // Asks every thread to stop; their work decides what that means.
  void requestStop() {
    std::lock_guard lock(mutex_);
    for (auto& member : members_) member.thread.request_stop();
  }

  // Waits for every thread, those started meanwhile included. Not for a thread of the group.
  void join() {
    for (;;) {
      std::list<Member> joining;
      {
        std::lock_guard lock(mutex_);
        if (members_.empty()) return;
        joining.swap(members_);
      }
      for (auto& member : joining) member.thread.join();
    }
  }

  // The threads not yet joined, finished or not.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return members_.size();
  }

 private:
  struct Member {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reapLocked() {
    for (auto it = members_.begin(); it != members_.end();) {
      if (*it->done) {
        it->thread.join();
        it = members_.erase(it);
      } else {
        ++it;
      }
    }
  }

  mutable std::mutex mutex_;  // guards members_
  std::list<Member> members_;
};

}  // namespace hv
