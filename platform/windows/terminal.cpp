#include <windows.h>
#include <shlwapi.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"
#include "platform/terminal_client.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/program_search.hpp"
#include "platform/windows/terminal_command.hpp"
#include "platform/windows/win32.hpp"

namespace hv::platform {

namespace {

using windows::wide;

std::string systemFolder() {
  wchar_t folder[MAX_PATH];
  UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "C:\\Windows\\System32";
  return windows::narrow({folder, length});
}

bool isFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The system's own clients: OpenSSH's, which Windows 10 1809 and later install by default, and
// the telnet client, an optional feature.
std::string systemClient(std::string_view protocol) {
  if (protocol == "telnet") return systemFolder() + "\\telnet.exe";
  return systemFolder() + "\\OpenSSH\\" + std::string(protocol) + ".exe";
}

// A terminal is the user's to use: it gets a console of its own and no handle of ours, standard
// streams included, where other clients get the null device.
Result<> startInNewConsole(const std::string& file, std::string_view program, std::span<const std::string> args) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  std::wstring application = wide(file);
  std::wstring line = wide(windows::commandLine(program, args));
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                      nullptr, &startup, &process))
    return fail("\"" + file + "\": " + windows::systemMessage(GetLastError()));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

}  // namespace

bool desktopHandlesScheme(std::string_view scheme) {
  // Asking for the size alone answers whether there is a command; the "Unknown" handler, which
  // only offers to look for an app, does not count.
  DWORD size = 0;
  HRESULT found = AssocQueryStringW(ASSOCF_IS_PROTOCOL | ASSOCF_INIT_IGNOREUNKNOWN, ASSOCSTR_COMMAND,
                                    wide(scheme).c_str(), L"open", nullptr, &size);
  return (found == S_OK || found == S_FALSE) && size > 1;
}

Result<> startTerminalClient(std::string_view protocol, int port) {
  if (!isTerminalClient(protocol)) return fail("no terminal client for " + std::string(protocol) + " links");
  std::string client = systemClient(protocol);
  if (!isFile(client)) {
    return std::unexpected(missingClient(protocol, protocol == "telnet"
                                                       ? "the Telnet Client (Windows Features)"
                                                       : "the OpenSSH Client (Settings, Optional features)"));
  }
  std::string powershell = systemFolder() + "\\WindowsPowerShell\\v1.0\\powershell.exe";
  if (!isFile(powershell)) return std::unexpected(missingTerminal(protocol, "PowerShell", "Windows PowerShell"));
  std::vector<std::string> command =
      windows::powershellArguments(windows::terminalClientScript(protocol, client, port));
  // Windows Terminal where it is installed (its alias is on the user's search path), else a console
  // window of its own.
  if (auto terminal = windows::findProgram("wt.exe", windows::systemSearchContext())) {
    std::vector<std::string> args{"new-tab", "--title", std::string(protocol), "--", powershell};
    args.insert(args.end(), command.begin(), command.end());
    return startInNewConsole(*terminal, "wt.exe", args);
  }
  return startInNewConsole(powershell, "powershell.exe", command);
}

}  // namespace hv::platform
