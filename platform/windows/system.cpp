#include "platform/system.hpp"
#include "platform/boot_clock.hpp"

#include "platform/windows/win32.hpp"

#include <shellapi.h>
#include <time.h>

#include <algorithm>

namespace hv::platform {

using windows::narrow;
using windows::wide;

void exitProcess(int status) { ExitProcess(static_cast<UINT>(status)); }

void writeStderr(std::string_view text) {
  // A GUI program has no standard error unless its starter handed one over; then the handle is
  // null and logging costs one call.
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

std::tm localTime(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

Result<std::string> tempDirectory() {
  // The user's own %TEMP%; never the current directory, which others may share.
  wchar_t buffer[MAX_PATH + 2];
  DWORD length = GetTempPathW(MAX_PATH + 2, buffer);
  if (length == 0) return fail("no temporary directory: " + windows::systemMessage(GetLastError()));
  if (length > MAX_PATH + 1) return fail("no temporary directory: its path is too long");
  std::wstring_view path(buffer, length);
  // "C:\" keeps its separator: without it the name means the drive's current directory.
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.remove_suffix(1);
  return narrow(path);
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  path += '\\';
  path += name;
  return path;
}

void prepareProcess() {}

std::vector<std::string> commandLineArguments(int, char**) {
  // The C runtime's argv is in the ANSI code page; the wide command line keeps every character.
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

// Another user's processes cannot read this process's command line (that takes rights on the
// process that only its own user and administrators have), so the link's token is left in place.
void hideCommandLineArguments(int, char**) {}

std::optional<std::string> environmentVariable(const char* name) {
  std::wstring key = wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD length = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return narrow(value);
    }
    value.resize(length);
  }
}

// The tick count goes on while the machine sleeps (the interrupt time's "unbiased" form would not),
// and is there on every Windows this runs on; milliseconds are fine enough for ages in seconds.
BootClock::time_point BootClock::now() noexcept { return time_point(std::chrono::milliseconds(GetTickCount64())); }

}  // namespace hv::platform
