/*
 * Starts programs with every standard stream on the null device, and can send standard error into
 * a pipe that a watcher drains. startChild resolves the program through the system search, opens
 * one inheritable null-device handle and lets the child inherit only that handle and the pipe's
 * write end before calling CreateProcessW. startWatchedProcess makes the pipe and a manual-reset
 * stop event, then gives the read end, the process handle and the event to WindowsWatchedChild.
 * Its waitForEnd loops until the child exits or stopWatching sets the event.
 */
#include "platform/process.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "platform/last_line.hpp"
#include "platform/system.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/program_search.hpp"
#include "platform/windows/win32.hpp"

namespace hv::platform {

namespace {

using windows::wide;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// False for a missing path and for a directory; anything else whose attributes can be read counts
// as a file.
bool isFile(const std::string& path) {
  DWORD attributes = GetFileAttributesW(wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Compares volume serial and file index, so two spellings of one file compare equal; a path that
// cannot be opened makes the answer false.
bool sameFile(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& path) -> std::optional<BY_HANDLE_FILE_INFORMATION> {
    // Access 0 asks only for the file's information, and backup semantics lets a directory path
    // open too.
    HANDLE file = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (!ok) return std::nullopt;
    return info;
  };
  auto first = identity(a);
  auto second = identity(b);
  return first && second && first->dwVolumeSerialNumber == second->dwVolumeSerialNumber &&
         first->nFileIndexHigh == second->nFileIndexHigh && first->nFileIndexLow == second->nFileIndexLow;
}

// unique_ptr calls its deleter only for non-null pointers, and every UniqueHandle here is built
// from a handle already checked.
struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The list's storage comes from HeapAlloc in inheritOnly, so it is deleted as a list first and
// then freed.
struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    DeleteProcThreadAttributeList(list);
    HeapFree(GetProcessHeap(), 0, list);
  }
};
using AttributeList = std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter>;

// The child's standard streams all lead to the null device, through one inheritable handle.
Result<UniqueHandle> openNullDevice(std::string_view program) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return fail(quoted(program) + ": cannot open the null device: " +
                                               windows::systemMessage(GetLastError()));
  return UniqueHandle(nul);
}

// Sockets are inheritable by default: name the handles the child may have, so it never holds
// the relay connection or the tunnel's port open. `handles` must outlive the list.
Result<AttributeList> inheritOnly(HANDLE* handles, std::size_t count, std::string_view program) {
  SIZE_T listSize = 0;
  // Called with no list, it only reports the size one attribute needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  AttributeList attributes(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, listSize)));
  if (!attributes || !InitializeProcThreadAttributeList(attributes.get(), 1, 0, &listSize)) {
    // A list that failed to initialize must not reach DeleteProcThreadAttributeList, so it is
    // taken from the deleter and only freed.
    if (attributes) HeapFree(GetProcessHeap(), 0, attributes.release());
    return fail(quoted(program) + ": cannot prepare the process attributes: " +
                windows::systemMessage(GetLastError()));
  }
  if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                 count * sizeof *handles, nullptr, nullptr))
    return fail(quoted(program) + ": cannot prepare the process attributes: " +
                windows::systemMessage(GetLastError()));
  return attributes;
}

// Starts `program` with standard streams on the null device, standard error on `errors` when
// given; returns the process's handle.
Result<UniqueHandle> startChild(std::string_view program, std::span<const std::string> args, HANDLE errors) {
  // The program is resolved to a file before anything is opened, so a missing program fails with
  // nothing to clean up.
  Result<std::string> file = windows::findProgram(program, windows::systemSearchContext());
  if (!file) return std::unexpected(file.error());
  auto nulOwner = openNullDevice(program);
  if (!nulOwner) return std::unexpected(nulOwner.error());
  HANDLE nul = nulOwner->get();
  std::array<HANDLE, 2> inherited{nul, errors};
  // Without an error handle only the null device is listed, so no null entry reaches the handle
  // list.
  auto attributes = inheritOnly(inherited.data(), errors ? 2 : 1, program);
  if (!attributes) return std::unexpected(attributes.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul;
  startup.StartupInfo.hStdOutput = nul;
  startup.StartupInfo.hStdError = errors ? errors : nul;
  startup.lpAttributeList = attributes->get();

  std::wstring application = wide(*file);
  std::wstring line = wide(windows::commandLine(program, args));
  PROCESS_INFORMATION process{};
  // Inheritance must be on for the handle list to apply, and the list then limits it to the named
  // handles. The command line must be writable, hence data().
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &startup.StartupInfo, &process))
    return fail(quoted(*file) + ": " + windows::systemMessage(GetLastError()));
  // The thread handle is never used. The parent's null-device handle closes when nulOwner leaves
  // scope, and the child keeps its own copy.
  CloseHandle(process.hThread);
  return UniqueHandle(process.hProcess);
}

class WindowsWatchedChild final : public WatchedChild {
 public:
  WindowsWatchedChild(UniqueHandle process, UniqueHandle errors, UniqueHandle stop)
      : process_(std::move(process)), errors_(std::move(errors)), stop_(std::move(stop)) {}

  // Returns nothing when stopWatching was called, the wait fails or the exit code cannot be read.
  // Otherwise it returns the exit code and the last line of standard error.
  std::optional<ChildEnd> waitForEnd() override {
    LastLine lines;
    for (;;) {
      // An anonymous pipe cannot be waited on: what is in it is taken between short waits, so the
      // child never stalls on a full pipe for long.
      readWaiting(lines);
      std::array<HANDLE, 2> events{stop_.get(), process_.get()};
      // If both are signalled, the lower index wins, so a stop is seen before an exit. A 50 ms
      // timeout falls through to the next drain.
      DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, 50);
      if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) return std::nullopt;
      if (woke != WAIT_OBJECT_0 + 1) continue;
      // Takes what the child wrote just before it exited.
      readWaiting(lines);
      DWORD code = 0;
      if (!GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
      return ChildEnd{.status = static_cast<int>(code), .signal = 0, .lastErrorLine = lines.take()};
    }
  }

  // The event is manual-reset, so it stays set and every later waitForEnd returns at once.
  void stopWatching() override { SetEvent(stop_.get()); }

 private:
  // Reads no more than PeekNamedPipe reports, so ReadFile never blocks. With 10000 bytes waiting
  // it takes 4096, then 4096, then 1808, and stops when the peek fails or finds nothing.
  void readWaiting(LastLine& lines) {
    char buffer[4096];
    for (;;) {
      DWORD waiting = 0;
      if (!PeekNamedPipe(errors_.get(), nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0) return;
      DWORD got = 0;
      if (!ReadFile(errors_.get(), buffer, waiting < sizeof buffer ? waiting : sizeof buffer, &got, nullptr) ||
          got == 0)
        return;
      lines.add({buffer, got});
    }
  }

  UniqueHandle process_;
  UniqueHandle errors_;
  UniqueHandle stop_;
};

}  // namespace

// Reads the environment on each call. A missing PATH or PATHEXT searches nothing, and
// NoDefaultCurrentDirectoryInExePath turns off the current directory whenever it is set, whatever
// its value.
windows::SearchContext windows::systemSearchContext() {
  return SearchContext{
      .path = environmentVariable("PATH").value_or(""),
      .pathExtensions = environmentVariable("PATHEXT").value_or(""),
      .searchCurrentDirectory = !environmentVariable("NoDefaultCurrentDirectoryInExePath").has_value(),
      .isFile = isFile,
      .sameFile = sameFile,
  };
}

Result<> startProcess(std::string_view program, std::span<const std::string> args) {
  // Never waited for: the handle is only closed.
  auto process = startChild(program, args, nullptr);
  // The handle closes as process leaves scope, and the child runs on.
  if (!process) return std::unexpected(process.error());
  return {};
}

Result<std::unique_ptr<WatchedChild>> startWatchedProcess(std::string_view program, std::span<const std::string> args) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
    return fail(quoted(program) + ": cannot make a pipe: " + windows::systemMessage(GetLastError()));
  UniqueHandle errors(readEnd);
  UniqueHandle childErrors(writeEnd);
  // Only the write end may pass to the child; the read end stays with the watcher.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // Manual-reset and unsignalled.
  UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return fail(quoted(program) + ": cannot make an event: " + windows::systemMessage(GetLastError()));
  auto process = startChild(program, args, writeEnd);
  if (!process) return std::unexpected(process.error());
  // childErrors closes this process's copy of the write end on return, after the child has
  // inherited its own.
  return std::make_unique<WindowsWatchedChild>(std::move(*process), std::move(errors), std::move(stop));
}

Result<> openWithDesktop(const std::string& url) {
  // The empty argument is start's window title, so the URL is never taken for one.
  std::array<std::string, 4> args{"/C", "start", "", url};
  return startProcess("cmd", args);
}

std::string_view remoteDesktopClient() { return "mstsc.exe"; }

// mstsc.exe asks about a server's certificate in a window of its own, so Windows always starts it.
bool desktopOpensRemoteDesktopAddresses() { return false; }

}  // namespace hv::platform
