/*
 * Helpers the Windows tests share. ScratchDir makes a folder under the temp directory and removes
 * it with its contents; EnvOverride and CurrentDirOverride set a variable or the current directory
 * and restore the old state on destruction. Child runs this test program with a mode argument,
 * feeding its standard input and reading its standard output through two pipes. writeReport and
 * waitForFile work as a pair: a report is written to a .part file and renamed over its final name,
 * and the test polls every 50 ms until the file ends in a newline. Paths pass through wide() so
 * that non-ASCII names reach the wide file APIs.
 */
#include "support.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/system.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/win32.hpp"

namespace hv::test {

using platform::windows::narrow;
using platform::windows::wide;

ScratchDir::ScratchDir() {
  // The process id and a count make each folder name unique within a run and across processes, for
  // example hv-test-1234-1, then hv-test-1234-2.
  static int counter = 0;
  path_ = platform::tempDirectory().value() + "\\hv-test-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(++counter);
  std::filesystem::create_directories(std::filesystem::path(wide(path_)));
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal, such as a file still open, from throwing out
  // of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(wide(path_)), ignored);
}

std::string ScratchDir::file(const std::string& name, const std::string& content) const {
  std::string full = path_ + "\\" + name;
  // The parent folders are created first, so names such as "abs\\tool.exe" work in a fresh folder.
  std::filesystem::create_directories(std::filesystem::path(wide(full)).parent_path());
  std::ofstream out(std::filesystem::path(wide(full)), std::ios::binary);
  out << content;
  return full;
}

std::string ScratchDir::dir(const std::string& name) const {
  std::string full = path_ + "\\" + name;
  std::filesystem::create_directories(std::filesystem::path(wide(full)));
  return full;
}

EnvOverride::EnvOverride(const char* name, std::optional<std::string> value) : name_(wide(name)) {
  // old_ stays empty when the variable was unset, so the destructor deletes it instead of setting
  // it to an empty value.
  if (auto old = platform::environmentVariable(name)) old_ = wide(*old);
  // A null value removes the variable; "" keeps it present and empty, a difference that
  // NoDefaultCurrentDirectoryInExePath depends on.
  SetEnvironmentVariableW(name_.c_str(), value ? wide(*value).c_str() : nullptr);
}

EnvOverride::~EnvOverride() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

CurrentDirOverride::CurrentDirOverride(const std::string& dir) {
  wchar_t buffer[MAX_PATH];
  old_.assign(buffer, GetCurrentDirectoryW(MAX_PATH, buffer));
  SetCurrentDirectoryW(wide(dir).c_str());
}

CurrentDirOverride::~CurrentDirOverride() { SetCurrentDirectoryW(old_.c_str()); }

std::string selfPath() {
  wchar_t buffer[MAX_PATH];
  // With a null module the path is this executable's own; length excludes the terminator.
  DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return narrow(std::wstring_view(buffer, length));
}

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // ntdll exports wine_get_version only under Wine.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Child::Child(const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE childInput = nullptr;
  HANDLE childOutput = nullptr;
  CreatePipe(&childInput, &input_, &inheritable, 0);
  CreatePipe(&output_, &childOutput, &inheritable, 0);
  // Both pipes are made inheritable, then the parent's ends lose that flag, so the child inherits
  // only its own ends. If it also held the write end of its standard input, that input would never
  // end.
  SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childInput;
  startup.hStdOutput = childOutput;
  // Standard error is shared with the test program, so the child's error output appears in the
  // test's output.
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  std::string self = selfPath();
  std::wstring line = wide(platform::windows::commandLine(self, args));
  // A child that never started reads as one that ended at once: say which it was.
  if (!CreateProcessW(wide(self).c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process_)) {
    ADD_FAILURE() << "could not start a child of the test program: error " << GetLastError();
  }
  // The parent closes the child's ends, so that reads from output_ end when the child exits and
  // closeInput really ends the child's input.
  CloseHandle(childInput);
  CloseHandle(childOutput);
}

Child::~Child() {
  // Input is closed first so that children waiting for it can end; one still running after 10 s is
  // terminated.
  closeInput();
  if (process_.hProcess != nullptr) {
    if (!waitExit(std::chrono::seconds(10))) TerminateProcess(process_.hProcess, 1);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
  }
  if (output_ != nullptr) CloseHandle(output_);
}

std::string Child::readLine() {
  std::string line;
  char c;
  DWORD got = 0;
  BOOL read = FALSE;
  while ((read = ReadFile(output_, &c, 1, &got, nullptr)) && got == 1 && c != '\n') line.push_back(c);
  // A line that never came: say how the pipe ended and whether the child had ended, so a failure
  // shows which of the two went first.
  if (line.empty() && (!read || got == 0)) {
    // A read that succeeded with zero bytes reports ERROR_SUCCESS here, as opposed to a read that
    // failed.
    DWORD error = read ? ERROR_SUCCESS : GetLastError();
    DWORD status = 0;
    bool ended = process_.hProcess != nullptr && GetExitCodeProcess(process_.hProcess, &status) &&
                 status != STILL_ACTIVE;
    std::fprintf(stderr, "no line from a child of the test program: read error %lu, child %s %lu\n",
                 static_cast<unsigned long>(error), ended ? "ended with status" : "still running, status",
                 static_cast<unsigned long>(status));
  }
  // A CR is dropped so CRLF lines compare equal to the expected text.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Child::closeInput() {
  // The handle is cleared after closing, so a second call, such as the destructor's, does nothing.
  if (input_ != nullptr) CloseHandle(input_);
  input_ = nullptr;
}

bool Child::waitExit(std::chrono::milliseconds limit) {
  return WaitForSingleObject(process_.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

SOCKET connectLoopback(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port of 0 or less is refused without a connect attempt; atoi gives 0 for a URL without a
  // port.
  if (port <= 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void writeReport(const std::string& path, const std::string& text) {
  std::string temporary = path + ".part";
  {
    std::ofstream file(std::filesystem::path(wide(temporary)), std::ios::binary);
    file << text;
  }
  MoveFileExW(wide(temporary).c_str(), wide(path).c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::optional<std::string> waitForFile(const std::string& path, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(std::filesystem::path(wide(path)), std::ios::binary);
    if (in) {
      std::stringstream content;
      content << in.rdbuf();
      std::string text = content.str();
      // An empty file or one without its final newline is not finished yet, so polling continues
      // until the limit.
      if (!text.empty() && text.back() == '\n') return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace hv::test
