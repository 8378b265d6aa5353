#pragma once
// Helpers shared by the Windows implementations of the platform layer.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::platform::windows {

// UTF-8 to a NUL-terminated wide string for the W functions, and back.
std::wstring wide(std::string_view text);
std::string narrow(std::wstring_view text);

// The system's text for an error code, without the trailing line break.
std::string systemMessage(DWORD code);

// The build number of the running Windows (17763 for Windows 10 1809), as the kernel reports it,
// unaffected by the compatibility layer; 0 when it cannot be read.
std::uint32_t windowsBuild();

// One piece of a process's token (TokenUser, TokenOwner, ...), or nothing when it cannot be read.
std::optional<std::vector<BYTE>> tokenInformation(HANDLE process, TOKEN_INFORMATION_CLASS part);

}  // namespace hv::platform::windows
