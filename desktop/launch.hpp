#pragma once
// Points the user's own client at a tunnel's loopback port.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"
#include "desktop/dialog.hpp"
#include "platform/process.hpp"

namespace hv {

// What a client's ending status means, when its documentation gives it for a failure to connect
// or to log in: "could not log in", say. Nothing for any other status of any other program.
std::optional<std::string_view> clientFailure(std::string_view program, int status);

// Whether `program` documents exit statuses for a failure to connect or to log in.
bool clientStatusesDocumented(std::string_view program);

// The text of the box that says a client failed.
std::string clientFailureText(std::string_view program, const platform::ChildEnd& end, std::string_view meaning);

using ShowDialog = std::function<void(std::string_view title, std::string_view message, dialogKind kind)>;

// Watches a client this program started, on a thread of its own, and says in one "Tunnel Error"
// box when it ends in a failure to connect or log in. Letting go stops the watching without
// waiting for the client; a box already showing is waited for.
class ClientWatch {
 public:
  ClientWatch() = default;
  ClientWatch(std::unique_ptr<platform::WatchedChild> child, std::string program, ShowDialog show);
  ClientWatch(ClientWatch&&) noexcept = default;
  ClientWatch& operator=(ClientWatch&&) noexcept;
  ~ClientWatch();

 private:
  void stop();
  std::unique_ptr<platform::WatchedChild> child_;
  std::jthread watcher_;
};

// What launching reaches outside itself. The defaults are the desktop's own; tests put doubles in.
struct LaunchParts {
  std::function<bool()> desktopOpensRemoteDesktop = platform::desktopOpensRemoteDesktopAddresses;
  std::function<bool(std::string_view scheme)> desktopHandles = platform::desktopHandlesScheme;
  std::function<Result<>(std::string_view protocol, int port)> startInTerminal = platform::startTerminalClient;
  std::function<Result<>(const std::string& url)> open = platform::openWithDesktop;
  std::function<Result<>(std::string_view program, std::span<const std::string> args)> start =
      platform::startProcess;
  std::function<Result<std::unique_ptr<platform::WatchedChild>>(std::string_view program,
                                                                std::span<const std::string> args)>
      startWatched = platform::startWatchedProcess;
  std::string_view remoteDesktopClient = platform::remoteDesktopClient();
  ShowDialog show = showDialog;
};

// "rdp" goes to the desktop's handler of rdp: addresses when it has one, else the Remote Desktop
// client is started at 127.0.0.1:port, and watched when its failures can be told from its exit
// status (xfreerdp; mstsc.exe says them in its own window). "ssh", "sftp" and "telnet" open a
// terminal with the system's own client when the desktop has no handler for the scheme, as its
// opener would fall back to the browser. Every other protocol opens "<protocol>://127.0.0.1:<port>"
// with the desktop's default handler. The watch lives as long as the caller keeps what this
// returns.
Result<ClientWatch> launchClient(std::string_view protocol, int port);
Result<ClientWatch> launchClient(std::string_view protocol, int port, const LaunchParts& parts);

// Hands `url` to the desktop's default handler.
Result<> openURL(const std::string& url);

}  // namespace hv
