#pragma once
// The program search as the running system sees it: PATH, PATHEXT, NoDefaultCurrentDirectoryInExePath
// and the real file system.

#include "platform/windows/command_line.hpp"

namespace hv::platform::windows {

SearchContext systemSearchContext();

}  // namespace hv::platform::windows
