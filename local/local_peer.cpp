#include "local/local_peer.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "log/log.hpp"
#include "platform/connection_table.hpp"
#include "platform/peer.hpp"

namespace hv::local {

Result<bool> ownedByThisUser(boost::asio::ip::tcp::socket& accepted) {
  return platform::peerIsThisUser(static_cast<platform::NativeSocket>(accepted.native_handle()));
}

namespace {

using Clock = RefusalLog::Clock;

// The span in whole seconds, at least one: the line's own time stamp has no finer grain.
void logSummary(const RefusalLog::Summary& summary) {
  auto seconds = std::max<long long>(1, std::chrono::round<std::chrono::seconds>(summary.span).count());
  HV_LOG("refused", summary.count, "more connections of other users in the last", std::to_string(seconds) + " s");
}

}  // namespace

PortGuard::PortGuard(boost::asio::io_context& io, PeerCheck check, std::string port)
    : io_(io), check_(std::move(check)), port_(std::move(port)), summaryTimer_(io) {}

PortGuard::~PortGuard() {
  if (auto summary = log_.rest(Clock::now())) logSummary(*summary);
}

bool PortGuard::admit(boost::asio::ip::tcp::socket& accepted) {
  auto own = check_(accepted);
  if (own && *own) return true;
  auto lines = log_.refused(Clock::now());
  if (lines.summary) logSummary(*lines.summary);
  // The summary's timer lives on the accepting thread; the page server refuses on others.
  if (lines.summaryDue) boost::asio::post(io_, [this, due = *lines.summaryDue] { summaryDueAt(due); });
  boost::system::error_code ec;
  if (lines.own) {
    auto from = accepted.remote_endpoint(ec);
    std::string peer = ec ? std::string("an unknown address") : platform::formatEndpoint(from.address(), from.port());
    if (own) {
      HV_LOG("refused a connection to", port_, "from", peer + ": it belongs to another user");
    } else {
      HV_LOG("refused a connection to", port_, "from", peer + ": its owner is unknown:", own.error());
    }
  }
  // A reset, not an orderly end: nothing was ever carried for it.
  accepted.set_option(boost::asio::socket_base::linger(true, 0), ec);
  accepted.close(ec);
  return false;
}

void PortGuard::summaryDueAt(Clock::time_point due) {
  if (closed_) return;
  summaryTimer_.expires_at(due);
  // A wait that was cancelled may find the guard gone: it touches nothing then.
  summaryTimer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto summary = log_.due(Clock::now())) logSummary(*summary);
  });
}

void PortGuard::close() {
  if (std::exchange(closed_, true)) return;
  summaryTimer_.cancel();
  if (auto summary = log_.rest(Clock::now())) logSummary(*summary);
}

}  // namespace hv::local
