#pragma once
// Starting programs: most without waiting for them, the Remote Desktop client watched to its end.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv::platform {

// Locates `program` on the search path and starts it with `args`, standard streams on the null
// device. Returns once the process exists; the child is never waited for and leaves no zombie.
// Errors name the program and the reason.
Result<> startProcess(std::string_view program, std::span<const std::string> args);

// How a watched child ended.
struct ChildEnd {
  int status = 0;             // its exit status, when it exited
  int signal = 0;             // the signal that ended it, or 0 when it exited
  std::string lastErrorLine;  // the last line with text it wrote to standard error, if any
};

// A started child whose end someone waits for.
class WatchedChild {
 public:
  virtual ~WatchedChild() = default;
  // Blocks until the child has ended and returns how, reading its standard error meanwhile so it
  // never stalls on a full pipe. Nothing once stopWatching has been called.
  virtual std::optional<ChildEnd> waitForEnd() = 0;
  // Makes waitForEnd return nothing at once; callable from any thread. The child runs on.
  virtual void stopWatching() = 0;
};

// As startProcess, but the child's standard error goes to a pipe that waitForEnd reads; its
// standard input and output stay on the null device.
Result<std::unique_ptr<WatchedChild>> startWatchedProcess(std::string_view program,
                                                          std::span<const std::string> args);

// Hands `url` to the desktop's opener of URLs, which starts the default handler for its scheme.
Result<> openWithDesktop(const std::string& url);

// The program name of the desktop's Remote Desktop client.
std::string_view remoteDesktopClient();

// Whether the desktop names a handler of its own for "<scheme>:" addresses. A question the desktop
// does not answer in time counts as no handler.
bool desktopHandlesScheme(std::string_view scheme);

// Whether an "rdp://" address should go to the desktop's opener of URLs rather than to
// remoteDesktopClient: true when the desktop has a handler for the scheme of its own.
bool desktopOpensRemoteDesktopAddresses();

// Opens a terminal window of the desktop running the system's own client for `protocol` ("ssh",
// "sftp" or "telnet") at 127.0.0.1:port; ssh and sftp first ask there for the user name to log in
// with. Returns once the terminal has been started, never waiting for it. Fails, in one sentence
// the user can act on, when no terminal or no such client is installed.
Result<> startTerminalClient(std::string_view protocol, int port);

}  // namespace hv::platform
