#include "link/dispatch.hpp"

#include "novnc/page_server.hpp"
#include "relay/dial.hpp"
#include "relay/query.hpp"
#include "tunnel/spare_relay.hpp"
#include "tunnel/tcp_tunnel.hpp"

namespace hv {

const std::set<std::string, std::less<>> supportedProtocols{"ssh", "sftp", "http", "https", "telnet", "vnc", "rdp"};

const std::map<std::string, std::string, std::less<>> unsupportedProtocols{
    {"ftp", "FTP is not supported through this tunnel. Use SFTP instead."},
    {"smb", "SMB/CIFS requires a full VPN and is not supported over this TCP tunnel."},
    {"nfs", "NFS requires a layer-3 VPN and cannot be used with this tunnel."},
};

namespace {

void showError(const LinkOperations& ops, std::string_view title, std::string_view message) {
  ops.showDialog(title, message, dialogKind::error);
}

}  // namespace

LinkOperations realLinkOperations() {
  return LinkOperations{
      .getProtocol = [](std::string_view token) { return relay::getProtocol(token); },
      .dialAhead = [] { return std::make_shared<tunnel::SpareRelay>(relay::dial, relay::dialAhead); },
      .runNoVNC = [](std::string_view token, const SpareRelayPtr& spare) { return novnc::runNoVNC(token, spare); },
      .runGenericTunnel = [](std::string_view protocol, std::string_view token, const SpareRelayPtr& spare) {
        auto parts = tunnel::realTcpTunnelParts(protocol);
        if (spare) parts.dial = tunnel::SpareRelay::dialFrom(spare);
        return tunnel::runGenericTunnel(protocol, token, parts);
      },
      .showDialog = [](std::string_view title, std::string_view message, dialogKind kind) {
        showDialog(title, message, kind);
      },
  };
}

int handleLink(std::span<const std::string> args) { return handleLink(args, realLinkOperations()); }

int handleLink(std::span<const std::string> args, const LinkOperations& ops) {
  // Only the first argument is the link; anything after it is ignored.
  if (args.empty()) {
    showError(ops, "Invalid Invocation", "Usage: hv-handler \"hv://<access-token>\"");
    return 0;
  }
  auto token = parseHvURL(args[0]);
  if (!token) {
    showError(ops, "Invalid URL", token.error().message);
    return 0;
  }
  // The first tunnel's relay connection is dialed while the query runs: by the time the client
  // connects, only the tunnel's handshake is left to wait for. Nothing is sent on it before then.
  SpareRelayPtr spare = ops.dialAhead ? ops.dialAhead() : nullptr;
  auto protocol = ops.getProtocol(*token);
  // A refused link never uses it: closed before the message box waits for the user.
  auto unused = [&] {
    if (spare) spare->retire();
  };
  if (!protocol) {
    unused();
    showError(ops, "Error getting protocol for token", protocol.error().message);
    return 0;
  }
  // The relay's answer is looked up byte for byte: "VNC" is not "vnc".
  if (auto refused = unsupportedProtocols.find(*protocol); refused != unsupportedProtocols.end()) {
    unused();
    showError(ops, "Protocol Not Supported", refused->second);
  } else if (!supportedProtocols.contains(*protocol)) {
    unused();
    showError(ops, "Unknown Protocol", "Protocol '" + *protocol + "' is not recognized.");
  } else if (*protocol == "vnc") {
    auto ran = ops.runNoVNC(*token, spare);
    unused();
    if (ran) return *ran;
    showError(ops, "VNC Error", ran.error().message);
  } else {
    auto ran = ops.runGenericTunnel(*protocol, *token, spare);
    unused();
    if (ran) return *ran;
    showError(ops, "Tunnel Error", ran.error().message);
  }
  return 0;
}

}  // namespace hv
