#pragma once
// What both systems say when a terminal client cannot be started: which program to install.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv::platform {

inline bool isTerminalClient(std::string_view protocol) {
  return protocol == "ssh" || protocol == "sftp" || protocol == "telnet";
}

// A link the user can still open once `what` is installed, or with a handler of its scheme.
inline Error installAdvice(std::string_view missing, std::string_view protocol, std::string_view what) {
  return Error{std::string(missing) + ": install " + std::string(what) + ", or an application that opens " +
               std::string(protocol) + ": links"};
}

inline Error missingClient(std::string_view protocol, std::string_view what) {
  return installAdvice("no " + std::string(protocol) + " program was found", protocol, what);
}

inline Error missingTerminal(std::string_view protocol, std::string_view terminal, std::string_view what) {
  return installAdvice("no " + std::string(terminal) + " was found to run " + std::string(protocol) + " in", protocol,
                       what);
}

}  // namespace hv::platform
