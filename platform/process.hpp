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

// Whether an "rdp://" address should go to the desktop's opener of URLs rather than to
// remoteDesktopClient: true when the desktop has a handler for the scheme of its own.
bool desktopOpensRemoteDesktopAddresses();

}  // namespace hv::platform
