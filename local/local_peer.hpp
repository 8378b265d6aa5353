#pragma once
// Who may use a link's loopback ports: the user's own processes, and nobody else on the machine.

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.hpp"
#include "local/refusal_log.hpp"

namespace hv::local {

// Whether an accepted loopback connection comes from one of this user's processes; an error when
// its owner cannot be found.
using PeerCheck = std::function<Result<bool>(boost::asio::ip::tcp::socket& accepted)>;

// The system's answer, from the connection's address pair.
Result<bool> ownedByThisUser(boost::asio::ip::tcp::socket& accepted);

// Lets only the connections that `check` admits onto one port, and says who else was turned away:
// a few lines a second, and one line summing up the rest once that falls due, written by a timer
// on `io` (the context that accepts on the port) and at the port's end at the latest, so the user
// learns of a flood that no connection of theirs followed.
class PortGuard {
 public:
  // `port` names the port in the log ("the tunnel port", say).
  PortGuard(boost::asio::io_context& io, PeerCheck check, std::string port);
  // Writes what close() could not: refusals counted while the port's last connections were ending.
  ~PortGuard();
  PortGuard(const PortGuard&) = delete;
  PortGuard& operator=(const PortGuard&) = delete;

  // True when `check` admits `accepted`. Otherwise `accepted` is reset at once and the refusal is
  // logged within the limits. Callable from any thread.
  bool admit(boost::asio::ip::tcp::socket& accepted);

  // The port's end: the summary still owed is written now and the timer stops. On `io`'s thread,
  // or while nothing runs `io`.
  void close();

 private:
  void summaryDueAt(RefusalLog::Clock::time_point due);

  boost::asio::io_context& io_;
  const PeerCheck check_;
  const std::string port_;
  RefusalLog log_;
  // Touched on `io`'s thread only.
  boost::asio::steady_timer summaryTimer_;
  bool closed_ = false;
};

}  // namespace hv::local
