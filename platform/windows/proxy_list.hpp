#pragma once
// Reading the proxy lists of the Windows Internet settings and of WinHTTP. Pure functions, so they
// build and run on any system.

#include <string>
#include <vector>

namespace hv::platform::windows {

// The proxies for an https address from a WinHTTP proxy list ("host:port", or per scheme
// "https=host:port;socks=host:port", separated by semicolons or blanks), as addresses with a
// scheme: the https entries first, then those for every scheme, then SOCKS ("socks://"), each
// group in the list's order. "DIRECT", as a PAC script's answer may end, is "direct://" in its
// place among those for every scheme.
std::vector<std::string> proxiesFor(const std::string& list);

// Whether the bypass list (host patterns with "*" wildcards, "<local>" for names without a dot,
// separated by semicolons or blanks; a pattern with a port is compared with "host:port") sends
// `host`:`port` direct. Comparison ignores case.
bool bypassed(const std::string& bypassList, const std::string& host, const std::string& port);

}  // namespace hv::platform::windows
