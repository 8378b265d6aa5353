#include "platform/dialog.hpp"

#include <mutex>

#include "platform/windows/win32.hpp"

namespace hv::platform {

namespace {

using MessageBoxFunction = int(WINAPI*)(HWND, const wchar_t*, const wchar_t*, UINT);

// user32 is loaded the first time a box is shown: most runs never show one.
MessageBoxFunction messageBoxFunction() {
  static MessageBoxFunction function = [] {
    HMODULE user32 = LoadLibraryW(L"user32.dll");
    if (user32 == nullptr) return MessageBoxFunction{};
    return reinterpret_cast<MessageBoxFunction>(reinterpret_cast<void*>(GetProcAddress(user32, "MessageBoxW")));
  }();
  return function;
}

UINT iconFlag(dialogKind kind) {
  switch (kind) {
    case dialogKind::warning:
      return MB_ICONWARNING;
    case dialogKind::error:
      return MB_ICONERROR;
    case dialogKind::information:
      break;
  }
  return MB_ICONINFORMATION;
}

}  // namespace

void showMessageBox(std::string_view title, std::string_view message, dialogKind kind) {
  MessageBoxFunction messageBox = messageBoxFunction();
  if (messageBox == nullptr) return;
  std::wstring wideTitle = windows::wide(title);
  std::wstring wideMessage = windows::wide(message);
  // Windows cannot show a text cut at a NUL; such a text stands back for the default caption or
  // an empty message.
  const wchar_t* titleArgument = title.find('\0') == std::string_view::npos ? wideTitle.c_str() : nullptr;
  const wchar_t* messageArgument = message.find('\0') == std::string_view::npos ? wideMessage.c_str() : nullptr;
  messageBox(nullptr, messageArgument, titleArgument, iconFlag(kind));
}

}  // namespace hv::platform
