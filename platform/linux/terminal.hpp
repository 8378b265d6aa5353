#pragma once
// The desktop's terminal programs, and the words that run a terminal client in one of them.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::platform::posix {

// How a terminal program takes the command it runs: after "-e", "--" or "-x", as separate words.
struct TerminalProgram {
  std::string_view name;
  std::string_view commandFlag;
};

// The terminals tried, in order: the one the system's administrator chose (Debian's alternative),
// then those of GNOME, KDE and Xfce, and xterm, which any X display can run.
std::span<const TerminalProgram> terminalPrograms();

// The words after the terminal's own name that make it run `command`.
std::vector<std::string> terminalArguments(const TerminalProgram& terminal, std::span<const std::string> command);

// The command a terminal runs for `protocol` ("ssh", "sftp" or "telnet") with the client found at
// `client`: a shell whose script is fixed text, taking the client, the port and the protocol as its
// arguments, so nothing from a link or the relay is ever read as shell code.
std::vector<std::string> terminalClientCommand(std::string_view protocol, const std::string& client, int port);

}  // namespace hv::platform::posix
