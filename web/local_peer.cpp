/*
 * Decides whether a freshly accepted loopback TCP connection may be served. ownedByThisUser asks
 * the platform whether the peer's process belongs to the current user, and admitLocalConnection
 * runs a supplied check, logs why a refused connection was turned away and closes it with a reset.
 */
#include "web/local_peer.hpp"

#include <string>

#include "log/log.hpp"
#include "platform/connection_table.hpp"
#include "platform/peer.hpp"

namespace hv::web {

Result<bool> ownedByThisUser(boost::asio::ip::tcp::socket& accepted) {
  return platform::peerIsThisUser(static_cast<platform::NativeSocket>(accepted.native_handle()));
}

bool admitLocalConnection(boost::asio::ip::tcp::socket& accepted, const PeerCheck& check, std::string_view port) {
  auto own = check(accepted);
  // A connection is admitted only when the check succeeded and answered yes; a failed check counts
  // as a refusal, with its error logged.
  if (own && *own) return true;
  boost::system::error_code ec;
  auto from = accepted.remote_endpoint(ec);
  std::string peer = ec ? std::string("an unknown address") : platform::formatEndpoint(from.address(), from.port());
  if (own) {
    HV_LOG("refused a connection to", std::string(port), "from", peer + ": it belongs to another user");
  } else {
    HV_LOG("refused a connection to", std::string(port), "from", peer + ": its owner is unknown:", own.error());
  }
  // A reset, not an orderly end: nothing was ever carried for it.
  accepted.set_option(boost::asio::socket_base::linger(true, 0), ec);
  accepted.close(ec);
  return false;
}

}  // namespace hv::web
