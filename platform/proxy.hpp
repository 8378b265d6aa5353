#pragma once
// The proxy setting of the user's desktop or system, for where the environment names none, and
// authentication to a proxy with the user's own logon.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace hv::platform {

// The proxies the system's setting names for `url` ("https://host:port/"), in the order it
// prefers them, each as "scheme://host:port" (http, socks, socks5, ...) or "direct://" for a
// direct connection; empty when the system names nothing or cannot be asked.
std::vector<std::string> systemProxies(std::string_view url);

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
