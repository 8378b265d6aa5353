#pragma once
// Link intake: the command line, the token, the protocol the relay grants, and the tunnel for it.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "desktop/dialog.hpp"
#include "link/hv_url.hpp"

namespace hv::tunnel {
class SpareRelay;
}

namespace hv {

extern const std::set<std::string, std::less<>> supportedProtocols;
extern const std::map<std::string, std::string, std::less<>> unsupportedProtocols;

using SpareRelayPtr = std::shared_ptr<tunnel::SpareRelay>;

// What handleLink calls out to; the defaults are the real relay query, tunnels and message box.
struct LinkOperations {
  std::function<Result<std::string>(std::string_view token)> getProtocol;
  // Starts dialing the relay connection for the link's first tunnel, to be ready by the time the
  // client connects; none when unset.
  std::function<SpareRelayPtr()> dialAhead;
  std::function<Result<int>(std::string_view token, const SpareRelayPtr& spare)> runNoVNC;
  std::function<Result<int>(std::string_view protocol, std::string_view token, const SpareRelayPtr& spare)>
      runGenericTunnel;
  std::function<void(std::string_view title, std::string_view message, dialogKind kind)> showDialog;
};
LinkOperations realLinkOperations();

// Everything after the program name on the command line: shows the failures, runs the tunnel.
// Returns the status the process ends with: the tunnel's once it has run, else 0.
int handleLink(std::span<const std::string> args);
int handleLink(std::span<const std::string> args, const LinkOperations& ops);

}  // namespace hv
