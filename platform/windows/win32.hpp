#pragma once
// Helpers shared by the Windows implementations of the platform layer.

#include <windows.h>

#include <string>
#include <string_view>

namespace hv::platform::windows {

// UTF-8 to a NUL-terminated wide string for the W functions, and back.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's text for an error code, without the trailing line break.
std::string systemMessage(DWORD code);

}  // namespace hv::platform::windows
