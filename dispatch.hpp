#pragma once
// Link intake: the command line, the token, the protocol the relay grants, and the tunnel for it.

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv {

extern const std::set<std::string, std::less<>> supportedProtocols;
extern const std::map<std::string, std::string, std::less<>> unsupportedProtocols;

// The access token of an "hv://<access-token>" link.
Result<std::string> parseHvURL(std::string_view link);

// Everything after the program name on the command line: shows the failures, runs the tunnel.
// Returns the process's exit status.
int handleLink(std::span<const std::string> args);

}  // namespace hv
