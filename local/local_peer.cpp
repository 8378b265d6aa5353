#include "local/local_peer.hpp"

#include <optional>
#include <string>

#include "log/log.hpp"
#include "local/refusal_log.hpp"
#include "platform/connection_table.hpp"
#include "platform/peer.hpp"

namespace hv::local {

Result<bool> ownedByThisUser(boost::asio::ip::tcp::socket& accepted) {
  return platform::peerIsThisUser(static_cast<platform::NativeSocket>(accepted.native_handle()));
}

namespace {

// One for the process: the tunnel port and the page's port share what the log may take.
RefusalLog& refusalLog() {
  static auto* log = new RefusalLog;
  return *log;
}

void logSummary(std::optional<std::size_t> leftOut) {
  if (!leftOut) return;
  HV_LOG("refused", *leftOut, "more connections of other users in the last",
         std::to_string(RefusalLog::summaryEvery.count()) + " s");
}

}  // namespace

bool admitLocalConnection(boost::asio::ip::tcp::socket& accepted, const PeerCheck& check, std::string_view port) {
  auto own = check(accepted);
  if (own && *own) {
    logSummary(refusalLog().admitted(RefusalLog::Clock::now()));
    return true;
  }
  auto lines = refusalLog().refused(RefusalLog::Clock::now());
  logSummary(lines.summary);
  boost::system::error_code ec;
  if (lines.own) {
    auto from = accepted.remote_endpoint(ec);
    std::string peer = ec ? std::string("an unknown address") : platform::formatEndpoint(from.address(), from.port());
    if (own) {
      HV_LOG("refused a connection to", std::string(port), "from", peer + ": it belongs to another user");
    } else {
      HV_LOG("refused a connection to", std::string(port), "from", peer + ": its owner is unknown:", own.error());
    }
  }
  // A reset, not an orderly end: nothing was ever carried for it.
  accepted.set_option(boost::asio::socket_base::linger(true, 0), ec);
  accepted.close(ec);
  return false;
}

}  // namespace hv::local
