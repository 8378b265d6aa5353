#pragma once
// How long a TCP link stays open: once no connection has been open for a grace that suits its
// kind of client, the link is done.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

namespace hv::tunnel {

// The grace of a link for `protocol`. A terminal session's client makes one connection, and the
// link ends seconds after the user logs out; an RDP client reconnects on its own after a network
// hiccup, pausing between attempts; a browser comes back to a page left open long after its
// server closed the idle connections.
std::chrono::milliseconds linkGrace(std::string_view protocol);

// The connections a link has open. The link is done once none has been open for the grace; the
// thread that waits for that hands the link's status back.
class LinkLifetime {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LinkLifetime(Clock::duration grace) : grace_(grace) {}

  void connectionOpened();
  void connectionClosed(bool carried, Clock::time_point now = Clock::now());

  // When the link is done, as things stand: none while a connection is open.
  std::optional<Clock::time_point> doneAt() const;

  // The process's exit status once the link is done: 0 when any connection was carried, 1 when
  // the relay side failed for each of them.
  int status() const;

  // Waits until the link is done and returns its status.
  int waitUntilDone();

  Clock::duration grace() const { return grace_; }

 private:
  std::optional<Clock::time_point> doneAtLocked() const;

  const Clock::duration grace_;
  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  int open_ = 0;
  bool carriedAny_ = false;
  Clock::time_point lastClosed_;
};

}  // namespace hv::tunnel
