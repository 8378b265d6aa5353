#pragma once
// Starting programs without waiting for them.

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace hv::platform {

// Locates `program` on the search path and starts it with `args`, standard streams on the null
// device. Returns once the process exists; the child is never waited for and leaves no zombie.
// Errors name the program and the reason.
Result<> startProcess(std::string_view program, std::span<const std::string> args);

// Hands `url` to the desktop's opener of URLs, which starts the default handler for its scheme.
Result<> openWithDesktop(const std::string& url);

// The program name of the desktop's Remote Desktop client.
std::string_view remoteDesktopClient();

}  // namespace hv::platform
