#pragma once
// What the Windows tests share: scratch folders, the test program's own path, children with pipes.

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hv::test {

// A fresh folder under the temporary directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content = "") const;  // writes, returns path
  std::string dir(const std::string& name) const;                                     // creates, returns path

 private:
  std::string path_;
};

// Sets (or with nullopt removes) an environment variable and restores the old state at the end.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value);
  ~EnvOverride();

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// Switches the current directory and switches back at the end.
class CurrentDirOverride {
 public:
  explicit CurrentDirOverride(const std::string& dir);
  ~CurrentDirOverride();

 private:
  std::wstring old_;
};

std::string selfPath();
bool runningUnderWine();

// This test program started again with `args` (a child mode of main), its stdin and stdout on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // One line from the child's stdout, without its line feed; empty at its end.
  std::string readLine();
  void closeInput();  // the child's stdin ends: its cue to exit
  bool waitExit(std::chrono::milliseconds limit);

 private:
  PROCESS_INFORMATION process_{};
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
};

// A TCP connection to 127.0.0.1:`port`, or INVALID_SOCKET.
SOCKET connectLoopback(int port);

// Writes `text` to `path` whole: a reader polling for the file never sees half of it.
void writeReport(const std::string& path, const std::string& text);

// Waits until `path` exists with a complete content (ending in a line feed), up to `limit`.
std::optional<std::string> waitForFile(const std::string& path, std::chrono::milliseconds limit);

}  // namespace hv::test
