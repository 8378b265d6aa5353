#pragma once
// The proxy setting of the user's desktop or system, for where the environment names none, and
// authentication to a proxy with the user's own logon.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hv::platform {

// What the system's setting says for one address.
struct SystemProxySetting {
  // The proxies it names, in the order it prefers them, each as "scheme://host:port" (http,
  // socks, socks5, ...) or "direct://" for a direct connection; empty when the system names
  // nothing or could not be asked in time.
  std::vector<std::string> proxies;
  // Why the answer may not be what the setting meant, for one log line: a lookup cut off at its
  // limit, a lookup that failed, a PAC script's answer that could not be read. Empty when the
  // answer is the setting's own.
  std::string notice;
};

// Longest a lookup of the desktop's setting may take, PAC script and its download included: past
// it the lookup is cut off and counts as no setting. Windows' own limit on the PAC download is the
// same.
inline constexpr std::chrono::milliseconds systemProxyLookupLimit{2000};

// The system's setting for `url` ("https://host:port/"). Holds no lock while it asks, so one lookup
// that hangs holds back no other.
SystemProxySetting systemProxies(std::string_view url);

// On Linux the desktop's setting is read by libproxy, whose plugins and PAC scripts may block for
// ever where no thread can be stopped: a process of its own does the lookup, started from the
// program's file with isProxyLookup's argument, and is killed at the limit. The program names its
// own file; tests name the built program or a stand-in; with none named the desktop's setting is
// not read. Windows asks WinHTTP in the process and starts nothing.
void setProxyLookupProgram(std::string path);
void lookUpProxiesWithThisProgram();
// Whether the command line (after the program name) asks for one lookup, and that lookup: the
// answer goes to standard output, and the status is the process's.
bool isProxyLookup(std::span<const std::string> args);
int runProxyLookup(std::span<const std::string> args);

// One authentication exchange with a proxy (Negotiate, NTLM) on behalf of the logged-on user: no
// password is asked for or kept. Each round turns the proxy's token into the next one to send.
// Tokens are secrets of the logon: errors never carry them.
class LogonAuthentication {
 public:
  virtual ~LogonAuthentication() = default;

  // The token to send next, made from the proxy's last token (none before the first round). An
  // empty token means this side has nothing more to say.
  virtual Result<std::vector<std::uint8_t>> step(std::span<const std::uint8_t> proxyToken) = 0;
  // This side's part is over: the last token sent needs no answer but the proxy's grant.
  virtual bool complete() const = 0;
};

// The exchange for `scheme` ("Negotiate" or "NTLM") with the proxy at `host`, or null where this
// system offers none.
std::unique_ptr<LogonAuthentication> logonAuthentication(std::string_view scheme, std::string_view host);

}  // namespace hv::platform
