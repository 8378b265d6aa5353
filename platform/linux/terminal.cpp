#include "platform/linux/terminal.hpp"

#include <array>
#include <string>

#include "base/error.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/process.hpp"
#include "platform/terminal_client.hpp"

namespace hv::platform {

namespace posix {

namespace {

// gnome-terminal and kgx want "--" before the command; xfce4-terminal's "-e" takes the whole
// command as one string, its "-x" the rest of the line as words, like the others' "-e".
constexpr std::array terminals{
    TerminalProgram{"x-terminal-emulator", "-e"}, TerminalProgram{"kgx", "--"},
    TerminalProgram{"gnome-terminal", "--"},      TerminalProgram{"konsole", "-e"},
    TerminalProgram{"xfce4-terminal", "-x"},      TerminalProgram{"xterm", "-e"},
};

// Asks for the user name, as the relay's target may know the user by another name than this
// desktop does; an empty answer takes the local one. The name reaches the client as one word of
// its own, and one starting with "-" is asked for again, so it can never pass for an option. The
// window stays open after a failure, so the user can read why.
constexpr std::string_view clientScript = R"(client=$1 port=$2 protocol=$3
if [ "$protocol" != telnet ]; then
  echo "Through the tunnel at 127.0.0.1:$port: OpenSSH asks about the server's key at each new port."
  me=${USER:-$(id -un)}
  while :; do
    printf 'User name [%s]: ' "$me"
    IFS= read -r name || exit 1
    name=${name:-$me}
    case $name in
      -*) echo 'A user name cannot start with "-".' ;;
      *) break ;;
    esac
  done
fi
case $protocol in
  ssh) "$client" -l "$name" -p "$port" 127.0.0.1 ;;
  sftp) "$client" -P "$port" -o "User=$name" 127.0.0.1 ;;
  telnet) "$client" 127.0.0.1 "$port" ;;
esac
status=$?
[ "$status" -eq 0 ] && exit 0
printf '\n%s ended with status %s. Press Enter to close this window.' "$protocol" "$status"
IFS= read -r _
)";

}  // namespace

std::span<const TerminalProgram> terminalPrograms() { return terminals; }

std::vector<std::string> terminalArguments(const TerminalProgram& terminal, std::span<const std::string> command) {
  std::vector<std::string> words{std::string(terminal.commandFlag)};
  words.insert(words.end(), command.begin(), command.end());
  return words;
}

std::vector<std::string> terminalClientCommand(std::string_view protocol, const std::string& client, int port) {
  return {"/bin/sh", "-c", std::string(clientScript), "sh", client, std::to_string(port), std::string(protocol)};
}

}  // namespace posix

Result<> startTerminalClient(std::string_view protocol, int port) {
  if (!isTerminalClient(protocol)) return fail("no terminal client for " + std::string(protocol) + " links");
  auto client = posix::findExecutable(protocol);
  if (!client) {
    return std::unexpected(missingClient(protocol, protocol == "telnet" ? "a telnet client (the telnet package)"
                                                                        : "OpenSSH's client (the openssh-client package)"));
  }
  std::vector<std::string> command = posix::terminalClientCommand(protocol, *client, port);
  for (const posix::TerminalProgram& terminal : posix::terminalPrograms()) {
    if (!posix::findExecutable(terminal.name)) continue;
    return startProcess(terminal.name, posix::terminalArguments(terminal, command));
  }
  return std::unexpected(missingTerminal(protocol, "terminal program", "a terminal such as xterm"));
}

}  // namespace hv::platform
