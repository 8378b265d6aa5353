// Linked into the program alone, never into a library: the arguments of a test runner must stay.
//
// The link's token is on the command line, which the kernel shows any local user in
// /proc/PID/cmdline as long as the process's own argument memory holds it. The dynamic loader runs
// the main program's .preinit_array before any library's initialisers and before any static
// constructor, which is as early as code of ours can run: the arguments are copied there and
// their memory zeroed. No C++ object exists yet at that point, so only the C library is used.

#include <cstdlib>
#include <cstring>

#include "platform/linux/startup/arguments.hpp"

namespace hv::platform::startup {
namespace {

void blankArguments(int argc, char** argv, char**) {
  if (argc < 2 || argv == nullptr) return;
  auto** copies = static_cast<char**>(std::calloc(static_cast<std::size_t>(argc), sizeof(char*)));
  if (copies == nullptr) return;  // main blanks them, a few milliseconds later
  for (int i = 1; i < argc; ++i) {
    std::size_t size = std::strlen(argv[i]) + 1;
    copies[i] = static_cast<char*>(std::malloc(size));
    if (copies[i] == nullptr) return;
    std::memcpy(copies[i], argv[i], size);
  }
  // Zeroes keep the arguments' length and terminating NULs, so nothing behind them shows instead.
  for (int i = 1; i < argc; ++i) std::memset(argv[i], 0, std::strlen(argv[i]));
  savedArguments = copies;
  savedArgumentCount = argc;
}

}  // namespace

[[gnu::section(".preinit_array"), gnu::used]] void (*const blankArgumentsEntry)(int, char**, char**) = blankArguments;

}  // namespace hv::platform::startup
