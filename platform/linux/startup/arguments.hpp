#pragma once
// The command line as it was before the first code of the program blanked it.

namespace hv::platform::startup {

// argc, and copies of argv[1] onwards (malloc'ed C strings at [1] to [count - 1]); 0 and null
// when nothing was copied, in a program built without the early blanking.
extern int savedArgumentCount;
extern char** savedArguments;

}  // namespace hv::platform::startup
