#include "platform/content_types.hpp"

#include "platform/windows/win32.hpp"

namespace hv::platform {

std::optional<std::string> registeredContentType(std::string_view extension) {
  // A backslash would reach into a subkey instead of naming an extension.
  if (extension.empty() || extension.find('\\') != std::string_view::npos) return std::nullopt;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, windows::wide(extension).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::optional<std::string> type;
  DWORD valueType = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, L"Content Type", nullptr, &valueType, nullptr, &size) == ERROR_SUCCESS &&
      valueType == REG_SZ && size > 0) {
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD read = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, L"Content Type", nullptr, &valueType, reinterpret_cast<BYTE*>(value.data()), &read) ==
        ERROR_SUCCESS) {
      // The stored string may or may not carry its terminator.
      value.resize(read / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      if (!value.empty()) type = windows::narrow(value);
    }
  }
  RegCloseKey(key);
  return type;
}

}  // namespace hv::platform
