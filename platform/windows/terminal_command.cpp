#include "platform/windows/terminal_command.hpp"

#include <cstdint>

#include "platform/windows/text.hpp"

namespace hv::platform::windows {

namespace {

// A PowerShell string literal: in single quotes nothing is expanded, and a quote is doubled.
std::string literal(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

std::string base64(const std::string& bytes) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += digits[(group >> 18) & 63];
    out += digits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[group & 63] : '=';
  }
  return out;
}

}  // namespace

std::string terminalClientScript(std::string_view protocol, std::string_view client, int port) {
  std::string script = "$client = " + literal(client) + "\n$port = " + std::to_string(port) + "\n";
  if (protocol != "telnet") {
    // The relay's target may know the user by another name than this desktop: asked, with the
    // local one as the answer to an empty line. The name reaches the client as one argument; one
    // that would pass for an option, or that the C runtime would split at a quote, is asked again.
    script +=
        "\"Through the tunnel at 127.0.0.1:${port}: OpenSSH asks about the server's key at each new port.\"\n"
        "$me = $env:USERNAME\n"
        "while ($true) {\n"
        "  $name = Read-Host \"User name [$me]\"\n"
        "  if (-not $name) { $name = $me }\n"
        "  if ($name.StartsWith('-') -or $name.Contains('\"')) {\n"
        "    'A user name cannot start with \"-\" or hold a double quote.'\n"
        "  } else { break }\n"
        "}\n";
  }
  if (protocol == "ssh") {
    script += "& $client -l $name -p $port 127.0.0.1\n";
  } else if (protocol == "sftp") {
    script += "& $client -P $port -o \"User=$name\" 127.0.0.1\n";
  } else {
    script += "& $client 127.0.0.1 $port\n";
  }
  script += "if ($LASTEXITCODE -ne 0) {\n"
            "  Read-Host \"" + std::string(protocol) + " ended with status $LASTEXITCODE. Press Enter to close this window\"\n"
            "}\n";
  return script;
}

std::vector<std::string> powershellArguments(std::string_view script) {
  std::u16string wide = toUtf16(script);
  std::string bytes;
  for (char16_t unit : wide) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return {"-NoLogo", "-NoProfile", "-ExecutionPolicy", "Bypass", "-EncodedCommand", base64(bytes)};
}

}  // namespace hv::platform::windows
