#include "tunnel/link_lifetime.hpp"

namespace hv::tunnel {

using namespace std::chrono_literals;

std::chrono::milliseconds linkGrace(std::string_view protocol) {
  // xfreerdp pauses about 5 s between its reconnection attempts (mstsc documents no interval), and
  // an attempt that the relay fails counts as a closed connection: a minute covers several in a row.
  if (protocol == "rdp") return 60s;
  // A page left open in a tab is used again long after its server dropped the idle connections.
  if (protocol == "http" || protocol == "https") return 15min;
  // ssh, sftp, telnet: one session; the user is back at the prompt once it ends.
  return 3s;
}

void LinkLifetime::connectionOpened() {
  std::lock_guard lock(mutex_);
  ++open_;
}

void LinkLifetime::connectionClosed(bool carried, Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    --open_;
    carriedAny_ = carriedAny_ || carried;
    lastClosed_ = now;
  }
  changed_.notify_all();
}

std::optional<LinkLifetime::Clock::time_point> LinkLifetime::doneAtLocked() const {
  if (open_ > 0) return std::nullopt;
  return lastClosed_ + grace_;
}

std::optional<LinkLifetime::Clock::time_point> LinkLifetime::doneAt() const {
  std::lock_guard lock(mutex_);
  return doneAtLocked();
}

int LinkLifetime::status() const {
  std::lock_guard lock(mutex_);
  return carriedAny_ ? 0 : 1;
}

int LinkLifetime::waitUntilDone() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto done = doneAtLocked();
    if (!done) {
      changed_.wait(lock);
    } else if (Clock::now() >= *done) {
      return carriedAny_ ? 0 : 1;
    } else {
      changed_.wait_until(lock, *done);
    }
  }
}

}  // namespace hv::tunnel
