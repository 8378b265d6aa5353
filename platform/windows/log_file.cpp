#include "platform/log_file.hpp"

#include "platform/windows/win32.hpp"

#include <shlobj.h>

namespace hv::platform {

using windows::narrow;
using windows::wide;

namespace {

// A program started by Explorer or a browser gets no standard error at all; a handle that names
// nothing (one closed behind our back) leads nowhere too.
bool stderrUsable() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  return GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

}  // namespace

std::optional<std::string> logFileFolder() {
  if (stderrUsable()) return std::nullopt;
  wchar_t folder[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return std::nullopt;
  }
  return narrow(folder) + "\\hv-handler";
}

Result<> makeFolder(const std::string& path) {
  if (CreateDirectoryW(wide(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
  return fail("cannot create " + path + ": " + windows::systemMessage(GetLastError()));
}

Result<> appendToFile(const std::string& path, std::string_view text) {
  // FILE_APPEND_DATA alone: each write lands at the end of the file as one piece, whoever else
  // appends. Sharing delete lets another process rotate the file while this handle is open; the
  // line then lands in the older file, whole.
  HANDLE file = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return fail("cannot open " + path + ": " + windows::systemMessage(GetLastError()));
  }
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  DWORD code = GetLastError();
  CloseHandle(file);
  if (!ok) return fail("cannot write " + path + ": " + windows::systemMessage(code));
  if (written != text.size()) return fail("short write to " + path);
  return {};
}

std::uint64_t fileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Result<> replaceFile(const std::string& from, const std::string& to) {
  if (MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return fail("cannot rename " + from + ": " + windows::systemMessage(GetLastError()));
}

}  // namespace hv::platform
