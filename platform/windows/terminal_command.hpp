#pragma once
// The command a Windows terminal runs for a terminal client. Pure functions, so they build and run
// on any system.

#include <string>
#include <string_view>
#include <vector>

namespace hv::platform::windows {

// The PowerShell script that asks for the user name (ssh and sftp) and runs the client found at
// `client` at 127.0.0.1:port, keeping the window open after a failure so the user can read why.
std::string terminalClientScript(std::string_view protocol, std::string_view client, int port);

// PowerShell's arguments that run `script`: encoded as -EncodedCommand wants it (Base64 of
// UTF-16LE), so no quoting of the terminal's or the command line's can touch it.
std::vector<std::string> powershellArguments(std::string_view script);

}  // namespace hv::platform::windows
